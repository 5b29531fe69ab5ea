#pragma once

#include <chrono>

namespace vyrtest {

// The avahi-daemon of the private network namespace (scripts/netns-run.sh), stopped and started
// again as a package upgrade would. Only inside that namespace: its pid file and configuration are
// private to it, so no other daemon of the machine is reached.
class NamespaceDaemon {
public:
    // Throws std::runtime_error outside the namespace.
    NamespaceDaemon();
    // Starts the daemon again when a test left it stopped, so the tests after it find one.
    ~NamespaceDaemon();

    // Each waits until the daemon has stopped or answers; false at the deadline.
    bool Stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    static bool Running();

private:
    bool stopped = false;
};

} // namespace vyrtest

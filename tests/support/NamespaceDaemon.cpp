// test-platforms: posix
#include "NamespaceDaemon.h"

#include "WaitUntil.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace vyrtest {

namespace {

int Status(const std::string& command)
{
    // Output is discarded. -1 stands for a failed system call or a command that did not exit
    // normally.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* Configuration()
{
    // Both variables must be set, otherwise the call throws. The constructor calls this only for
    // that check.
    const char* inside = std::getenv("VYR_NETNS");
    const char* configuration = std::getenv("VYR_AVAHI_CONF");
    if (!inside || !configuration) throw std::runtime_error("run through scripts/netns-run.sh");
    return configuration;
}

} // namespace

NamespaceDaemon::NamespaceDaemon() { Configuration(); }

NamespaceDaemon::~NamespaceDaemon()
{
    // Start's result is not looked at, since a destructor has no way to report it.
    if (stopped) Start();
}

// avahi-daemon -c exits with 0 when a daemon is running.
bool NamespaceDaemon::Running() { return Status("avahi-daemon -c") == 0; }

bool NamespaceDaemon::Stop(std::chrono::milliseconds timeout)
{
    // Set before the kill, so the destructor restarts the daemon even when this call times out.
    stopped = true;
    // The exit status is not used. Whether the stop worked is judged by polling Running.
    Status("avahi-daemon -k");
    return WaitUntil([] { return !Running(); }, timeout);
}

bool NamespaceDaemon::Start(std::chrono::milliseconds timeout)
{
    // The configuration path is put in single quotes so the shell reads it as one word.
    Status(std::string("avahi-daemon -D -f '") + Configuration()
           + "' --no-drop-root --no-chroot --no-rlimits --no-proc-title");
    // Stays true when the daemon does not answer in time, so the destructor tries Start again.
    stopped = !WaitUntil([] { return Running(); }, timeout);
    return !stopped;
}

} // namespace vyrtest

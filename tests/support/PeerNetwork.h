#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vyrtest {

// A second host for a test that runs in a private network namespace: a network namespace of its
// own, joined by one thread of this process and linked to the caller's namespace by a veth pair
// (the caller's end LocalAddress, the peer's end PeerAddress). Work handed to Run happens on that
// thread, so the sockets it opens belong to the peer's namespace.
class PeerNetwork {
public:
    static constexpr const char* LocalAddress = "10.78.0.1";
    static constexpr const char* PeerAddress = "10.78.0.2";

    // Throws std::runtime_error when the namespace or the link cannot be made.
    PeerNetwork();
    ~PeerNetwork();
    PeerNetwork(const PeerNetwork&) = delete;
    PeerNetwork& operator=(const PeerNetwork&) = delete;

    // Runs work on the peer's thread and returns when it has; its exception comes through.
    void Run(const std::function<void()>& work);
    // Takes the peer's end of the link down, as a host that loses its cable or its power: nothing
    // passes any more, and neither end is told.
    void TakeLinkDown();

private:
    void Link();
    void Loop();
    void Stop();

    std::mutex Lock;
    std::condition_variable Changed;
    std::function<void()> Work;
    std::exception_ptr Failure;
    bool Stopping = false;
    std::thread Thread;
};

} // namespace vyrtest

// test-platforms: posix
#include "PeerNetwork.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace vyrtest {

namespace {

constexpr const char* LocalEnd = "vyrpeer0";
constexpr const char* PeerEnd = "vyrpeer1";

void Shell(const std::string& command)
{
    // A child process starts in the network namespace of the thread that starts it.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

} // namespace

// Thread is declared after the mutex, condition variable and state that Loop uses, so they exist
// before Loop starts. A constructor that throws gets no destructor call, so the catch below stops
// and joins the thread itself. Destroying a joinable std::thread would call std::terminate.
PeerNetwork::PeerNetwork() : Thread([this] { Loop(); })
{
    try {
        Link();
    } catch (...) {
        Stop();
        throw;
    }
}

PeerNetwork::~PeerNetwork() { Stop(); }

void PeerNetwork::Link()
{
    pid_t peerThread = 0;
    Run([&peerThread] {
        // unshare on this thread moves only the worker thread into the new namespace; the rest of
        // the process stays where it was.
        if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
        // ip's netns argument takes a process id; the thread's id selects that thread's namespace.
        peerThread = ::gettid();
    });
    // This runs on the constructing thread, so the pair is made in the caller's namespace and only
    // PeerEnd is moved across.
    Shell(std::string("ip link add ") + LocalEnd + " type veth peer name " + PeerEnd + " netns "
          + std::to_string(peerThread));
    Shell(std::string("ip addr add ") + LocalAddress + "/24 dev " + LocalEnd + " && ip link set " + LocalEnd + " up");
    Run([] {
        // A new network namespace starts with its loopback device down, so lo is brought up with
        // the peer address.
        Shell(std::string("ip link set lo up && ip addr add ") + PeerAddress + "/24 dev " + PeerEnd
              + " && ip link set " + PeerEnd + " up");
    });
}

void PeerNetwork::Stop()
{
    {
        std::scoped_lock lock(Lock);
        // The flag is set under the lock so that Loop's wait predicate cannot miss it between its
        // check and its sleep.
        Stopping = true;
    }
    Changed.notify_all();
    Thread.join();
}

void PeerNetwork::Run(const std::function<void()>& work)
{
    std::unique_lock lock(Lock);
    Work = work;
    Changed.notify_all();
    // Loop clears Work only after the call has finished, so this wait returns once the work is
    // done.
    Changed.wait(lock, [this] { return !Work; });
    // exchange empties Failure, so a later Run does not rethrow an earlier failure.
    if (std::exception_ptr failure = std::exchange(Failure, nullptr)) std::rethrow_exception(failure);
}

void PeerNetwork::TakeLinkDown()
{
    Run([] { Shell(std::string("ip link set ") + PeerEnd + " down"); });
}

void PeerNetwork::Loop()
{
    std::unique_lock lock(Lock);
    for (;;) {
        Changed.wait(lock, [this] { return Stopping || Work; });
        // When Stopping and Work are both set, the pending work still runs first; the loop returns
        // only when nothing is left.
        if (!Work) return;
        try {
            Work();
        } catch (...) {
            // The exception is stored for Run to rethrow on the caller's thread, so it does not
            // end this thread.
            Failure = std::current_exception();
        }
        Work = nullptr;
        Changed.notify_all();
    }
}

} // namespace vyrtest

#include "detail/VyrHostLookup.h"

#include "VyrFailure.h"
#include "detail/VyrThreadPool.h"
#include "detail/VyrUtils.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace libvyrnet {

namespace {

struct LookupState {
    std::mutex Lock;
    std::condition_variable Queued;
    // Hosts in the order they were asked for, each once while it is waited for.
    std::deque<std::string> Hosts;
    std::map<std::string, std::vector<VyrHostLookup::Callback>> Waiting;
    bool Ended = false;
    // Set while the thread looks a host up, outside Lock.
    bool Busy = false;
    // Left behind, never destroyed, by a forked child, which has none of its parent's threads.
    std::thread* Thread = nullptr;
    int Process = 0;
};

LookupState& State()
{
    static auto* state = new LookupState; // never destroyed: a look-up may return during exit
    return *state;
}

void Run(LookupState& state)
{
    std::unique_lock lock(state.Lock);
    for (;;) {
        state.Queued.wait(lock, [&] { return state.Ended || !state.Hosts.empty(); });
        if (state.Ended) return;
        const std::string host = std::move(state.Hosts.front());
        state.Hosts.pop_front();
        state.Busy = true;
        lock.unlock();
        std::vector<asio::ip::address> addresses;
        std::exception_ptr failure;
        try {
            addresses = VyrUtils::LookUpHost(host);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        state.Busy = false;
        // A look-up let go by the library's end touches nothing more.
        if (state.Ended) return;
        const auto waiting = state.Waiting.find(host);
        if (waiting == state.Waiting.end()) continue;
        std::vector<VyrHostLookup::Callback> callbacks = std::move(waiting->second);
        state.Waiting.erase(waiting);
        lock.unlock();
        VyrHostLookup::Answer answer{std::move(addresses), {}};
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& thrown) {
            answer.Failure = VyrFailure::Text(thrown);
        } catch (...) {
            answer.Failure = "The look-up failed.";
        }
        for (auto& callback : callbacks)
            VyrThreadPool::Post([callback = std::move(callback), answer] { callback(answer); });
        lock.lock();
    }
}

} // namespace

void VyrHostLookup::Start(const std::string& host, Callback done)
{
    LookupState& state = State();
    std::scoped_lock lock(state.Lock);
    if (state.Ended) return;
    if (!state.Thread || state.Process != ::getpid()) {
        state.Thread = new std::thread([&state] { Run(state); });
        state.Process = ::getpid();
    }
    std::vector<Callback>& waiting = state.Waiting[host];
    if (waiting.empty()) state.Hosts.push_back(host);
    waiting.push_back(std::move(done));
    state.Queued.notify_one();
}

void VyrHostLookup::End()
{
    LookupState& state = State();
    std::thread* thread = nullptr;
    bool busy = false;
    {
        std::scoped_lock lock(state.Lock);
        state.Ended = true;
        state.Hosts.clear();
        state.Waiting.clear();
        if (state.Process == ::getpid()) thread = std::exchange(state.Thread, nullptr);
        busy = state.Busy;
    }
    state.Queued.notify_all();
    if (!thread) return;
    if (busy)
        thread->detach();
    else
        thread->join();
    delete thread;
}

} // namespace libvyrnet

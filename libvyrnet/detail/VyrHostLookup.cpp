#include "detail/VyrHostLookup.h"

#include "VyrFailure.h"
#include "detail/VyrThreadPool.h"
#include "detail/VyrUtils.h"

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace libvyrnet {

namespace {

// One look-up thread.
struct Worker {
    std::thread Thread;
    // Set while the thread looks a host up, outside the look-ups' lock.
    bool Busy = false;
};

struct LookupState {
    std::mutex Lock;
    std::condition_variable Queued;
    // Hosts waiting for a thread, in the order they were asked for; a host in flight is not here.
    std::deque<std::string> Hosts;
    // Every host asked for and not answered yet, queued or in flight, with its callers.
    std::map<std::string, std::vector<VyrHostLookup::Callback>> Waiting;
    bool Ended = false;
    // Threads waiting for a host.
    std::size_t Idle = 0;
    // Left behind, never destroyed, by a forked child, which has none of its parent's threads.
    std::vector<std::unique_ptr<Worker>>* Workers = nullptr;
    int Process = 0;
};

LookupState& State()
{
    static auto* state = new LookupState; // never destroyed: a look-up may return during exit
    return *state;
}

void Answer(std::vector<asio::ip::address> addresses, const std::exception_ptr& failure,
            std::vector<VyrHostLookup::Callback> callbacks)
{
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
}

void Run(LookupState& state, Worker& self)
{
    std::unique_lock lock(state.Lock);
    for (;;) {
        ++state.Idle;
        state.Queued.wait(lock, [&] { return state.Ended || !state.Hosts.empty(); });
        --state.Idle;
        if (state.Ended) return;
        const std::string host = std::move(state.Hosts.front());
        state.Hosts.pop_front();
        self.Busy = true;
        lock.unlock();
        std::vector<asio::ip::address> addresses;
        std::exception_ptr failure;
        try {
            addresses = VyrUtils::LookUpHost(host);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // A thread let go by the library's end touches nothing more, its own record included.
        if (state.Ended) return;
        self.Busy = false;
        const auto waiting = state.Waiting.find(host);
        if (waiting == state.Waiting.end()) continue;
        std::vector<VyrHostLookup::Callback> callbacks = std::move(waiting->second);
        state.Waiting.erase(waiting);
        lock.unlock();
        Answer(std::move(addresses), failure, std::move(callbacks));
        lock.lock();
    }
}

// In a forked child the parent's threads are gone: their records are left behind, and the hosts
// they were looking up are queued again.
void AdoptProcess(LookupState& state)
{
    if (state.Workers && state.Process == ::getpid()) return;
    state.Workers = new std::vector<std::unique_ptr<Worker>>;
    // Room for every record, so that none fails to be stored once its thread runs.
    state.Workers->reserve(VyrHostLookup::MaxThreads);
    state.Process = ::getpid();
    state.Idle = 0;
    state.Hosts.clear();
    for (const auto& [host, callbacks] : state.Waiting) state.Hosts.push_back(host);
}

} // namespace

void VyrHostLookup::Start(const std::string& host, Callback done)
{
    LookupState& state = State();
    std::scoped_lock lock(state.Lock);
    if (state.Ended) return;
    AdoptProcess(state);
    if (const auto known = state.Waiting.find(host); known != state.Waiting.end()) {
        known->second.push_back(std::move(done));
        return;
    }
    // Each idle thread takes one queued host; a host beyond them gets a thread of its own while
    // there are fewer than the bound. Made first, so that a thread that cannot be made leaves
    // nothing registered.
    if (state.Hosts.size() >= state.Idle && state.Workers->size() < MaxThreads) {
        auto worker = std::make_unique<Worker>();
        worker->Thread = std::thread([&state, &record = *worker] { Run(state, record); });
        state.Workers->push_back(std::move(worker));
    }
    state.Waiting[host].push_back(std::move(done));
    state.Hosts.push_back(host);
    state.Queued.notify_one();
}

void VyrHostLookup::End()
{
    LookupState& state = State();
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<bool> busy;
    {
        std::scoped_lock lock(state.Lock);
        state.Ended = true;
        state.Hosts.clear();
        state.Waiting.clear();
        if (state.Workers && state.Process == ::getpid()) workers = std::move(*state.Workers);
        for (const auto& worker : workers) busy.push_back(worker->Busy);
    }
    state.Queued.notify_all();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (busy[i])
            workers[i]->Thread.detach();
        else
            workers[i]->Thread.join();
    }
}

} // namespace libvyrnet

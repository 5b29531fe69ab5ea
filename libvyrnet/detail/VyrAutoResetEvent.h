#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace libvyrnet {

// An event that releases one waiter per Set and then clears itself.
class VyrAutoResetEvent {
public:
    static constexpr std::chrono::milliseconds Infinite{-1};

    explicit VyrAutoResetEvent(bool initiallySet = false);
    VyrAutoResetEvent(const VyrAutoResetEvent&) = delete;
    VyrAutoResetEvent& operator=(const VyrAutoResetEvent&) = delete;

    void Set();
    void Reset();

    // True when the event was set (and is now cleared), false on time-out.
    bool Wait(std::chrono::milliseconds timeout = Infinite);

    // Waits until one of the events is set; clears that one only and returns its index, the
    // lowest index when several are set. No value on time-out.
    static std::optional<std::size_t> WaitAny(std::span<VyrAutoResetEvent* const> events,
                                              std::chrono::milliseconds timeout = Infinite);
    static std::optional<std::size_t> WaitAny(std::initializer_list<VyrAutoResetEvent*> events,
                                              std::chrono::milliseconds timeout = Infinite);

private:
    // A WaitAny in progress; every event it waits on wakes it through this.
    struct Waiter {
        std::mutex Lock;
        std::condition_variable Woken;
        bool Signalled = false;
    };

    bool TryConsume();
    void AddWaiter(Waiter* waiter);
    void RemoveWaiter(Waiter* waiter);

    std::mutex lock;
    std::condition_variable setCondition;
    bool isSet;
    std::vector<Waiter*> waiters; // raw: each is removed by its WaitAny before that call returns
};

} // namespace libvyrnet

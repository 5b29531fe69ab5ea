#include "detail/VyrAutoResetEvent.h"

#include <algorithm>

namespace libvyrnet {

VyrAutoResetEvent::VyrAutoResetEvent(bool initiallySet) : isSet(initiallySet) {}

void VyrAutoResetEvent::Set()
{
    {
        std::scoped_lock guard(lock);
        // Already set: every waiter that could take it was woken by the Set that set it, and a
        // second Set releases no second waiter. A producer that sets once per item pays for one
        // wake-up per batch the consumer takes, not one per item.
        if (isSet)
            return;
        isSet = true;
        // Woken under the event's lock: a WaitAny removes its waiter under that lock before the
        // waiter goes away, so none is touched after its call has returned. The waiter's own lock
        // is let go first, so the thread woken does not wake only to wait for it.
        for (Waiter* waiter : waiters) {
            {
                std::scoped_lock waiterGuard(waiter->Lock);
                waiter->Signalled = true;
            }
            waiter->Woken.notify_one();
        }
    }
    // Outside the lock, for the same reason: a Wait woken takes the lock at once.
    setCondition.notify_one();
}

void VyrAutoResetEvent::Reset()
{
    std::scoped_lock guard(lock);
    isSet = false;
}

bool VyrAutoResetEvent::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(lock);
    const auto isSetNow = [this] { return isSet; };
    if (timeout < std::chrono::milliseconds::zero())
        setCondition.wait(guard, isSetNow);
    else if (!setCondition.wait_for(guard, timeout, isSetNow))
        return false;
    isSet = false;
    return true;
}

bool VyrAutoResetEvent::TryConsume()
{
    std::scoped_lock guard(lock);
    if (!isSet)
        return false;
    isSet = false;
    return true;
}

void VyrAutoResetEvent::AddWaiter(Waiter* waiter)
{
    std::scoped_lock guard(lock);
    waiters.push_back(waiter);
}

void VyrAutoResetEvent::RemoveWaiter(Waiter* waiter)
{
    std::scoped_lock guard(lock);
    waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
}

std::optional<std::size_t> VyrAutoResetEvent::WaitAny(std::span<VyrAutoResetEvent* const> events,
                                                      std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    Waiter waiter;
    for (VyrAutoResetEvent* event : events)
        event->AddWaiter(&waiter);
    std::optional<std::size_t> result;
    while (true) {
        {
            std::scoped_lock guard(waiter.Lock);
            waiter.Signalled = false;
        }
        // A Set that lands after this scan marks the waiter, so the wait below returns at once.
        for (std::size_t i = 0; i < events.size() && !result; ++i) {
            if (events[i]->TryConsume())
                result = i;
        }
        if (result)
            break;
        std::unique_lock guard(waiter.Lock);
        const auto signalled = [&waiter] { return waiter.Signalled; };
        if (timeout < std::chrono::milliseconds::zero())
            waiter.Woken.wait(guard, signalled);
        else if (!waiter.Woken.wait_until(guard, deadline, signalled))
            break;
    }
    for (VyrAutoResetEvent* event : events)
        event->RemoveWaiter(&waiter);
    return result;
}

std::optional<std::size_t> VyrAutoResetEvent::WaitAny(std::initializer_list<VyrAutoResetEvent*> events,
                                                      std::chrono::milliseconds timeout)
{
    return WaitAny(std::span<VyrAutoResetEvent* const>(events.begin(), events.size()), timeout);
}

} // namespace libvyrnet

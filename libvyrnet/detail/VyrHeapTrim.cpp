/*
 * Schedules one malloc_trim on the thread pool's context after a short delay, and only under
 * glibc.
 */
#include "detail/VyrHeapTrim.h"

#include "detail/VyrThreadPool.h"

#include <chrono>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace libvyrnet {

namespace {

constexpr std::chrono::milliseconds TrimDelay{50};

} // namespace

void VyrHeapTrim::Soon()
{
#if defined(__GLIBC__)
    static std::mutex lock;
    static bool scheduled = false;
    // Never destroyed, as the pool's context it waits on.
    static asio::steady_timer* const timer = new asio::steady_timer(VyrThreadPool::Context());
    std::scoped_lock hold(lock);
    // The flag clears only when the timer fires, so further calls within the 50 ms delay add
    // nothing.
    if (scheduled) return;
    scheduled = true;
    timer->expires_after(TrimDelay);
    timer->async_wait([](const asio::error_code&) {
        {
            std::scoped_lock again(lock);
            // Cleared before trimming, so a release during the trim schedules another one.
            scheduled = false;
        }
        malloc_trim(0);
    });
#endif
}

} // namespace libvyrnet

#include "detail/VyrProcessExit.h"

#include <cstdlib>
#include <mutex>
#include <thread>

namespace libvyrnet {

namespace {

VyrEvent<>& Exiting()
{
    static auto* event = new VyrEvent<>; // never destroyed: it is raised while statics go away
    return *event;
}

} // namespace

VyrProcessExit::Token VyrProcessExit::Subscribe(std::function<void()> callback)
{
    static std::once_flag hooked;
    // The callbacks run on a thread of their own that the ending thread waits for: by the time exit
    // handlers run, the ending thread's thread-locals (the culture services the log formats with)
    // are gone.
    std::call_once(hooked, [] { std::atexit([] { std::thread([] { Exiting().Raise(); }).join(); }); });
    return Exiting().Add(std::move(callback));
}

void VyrProcessExit::Unsubscribe(Token token)
{
    if (token != 0) Exiting().Remove(token);
}

} // namespace libvyrnet

#include "detail/VyrProcessExit.h"

#include <asio/error.hpp>
#include <boost/url/error.hpp>
#include <boost/url/grammar/error.hpp>

#include <atomic>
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

std::atomic<std::thread::id>& ExitingThreadId()
{
    static auto* id = new std::atomic<std::thread::id>; // never destroyed, like the event
    return *id;
}

} // namespace

VyrProcessExit::Token VyrProcessExit::Subscribe(std::function<void()> callback)
{
    static std::once_flag hooked;
    // The callbacks run on a thread of their own that the ending thread waits for: by the time exit
    // handlers run, the ending thread's thread-locals (the culture services the log formats with)
    // are gone.
    // Statics made before the hook is registered are destroyed after it has run: Asio's error
    // categories, which the library's handlers build their failure texts from, and those of the
    // URL parser, which a reconnect reaches, are made first.
    std::call_once(hooked, [] {
        asio::error::get_system_category();
        asio::error::get_netdb_category();
        asio::error::get_addrinfo_category();
        asio::error::get_misc_category();
        static_cast<void>(boost::system::error_code(boost::urls::error::illegal_null));
        static_cast<void>(boost::system::error_code(boost::urls::grammar::error::mismatch));
        static_cast<void>(boost::system::error_condition(boost::urls::grammar::condition::fatal));
        std::atexit([] {
            ExitingThreadId() = std::this_thread::get_id();
            std::thread([] { Exiting().Raise(); }).join();
        });
    });
    return Exiting().Add(std::move(callback));
}

void VyrProcessExit::Unsubscribe(Token token)
{
    if (token != 0) Exiting().Remove(token);
}

std::thread::id VyrProcessExit::ExitingThread() { return ExitingThreadId().load(); }

} // namespace libvyrnet

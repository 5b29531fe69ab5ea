#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <cstdint>

namespace libvyrnet::linux {

// The Avahi client library as the discovery back-end uses it: every native function it calls, under
// Avahi's own names, with the callback types and event values it relies on. The poll is Avahi's
// threaded poll, whose lock serialises calls from other threads with its event loop. The native
// client type is ::AvahiClient; inside this namespace the plain name means this class.
class AvahiClient {
public:
    AvahiClient() = delete;

    using AvahiClientCallback = ::AvahiClientCallback;
    using AvahiServiceBrowserCallback = ::AvahiServiceBrowserCallback;
    using AvahiServiceResolverCallback = ::AvahiServiceResolverCallback;
    using AvahiEntryGroupCallback = ::AvahiEntryGroupCallback;

    enum class AvahiBrowserEvent : int32_t {
        AVAHI_BROWSER_NEW = 0,
        AVAHI_BROWSER_REMOVE = 1,
        AVAHI_BROWSER_CACHE_EXHAUSTED = 2,
        AVAHI_BROWSER_ALL_FOR_NOW = 3,
        AVAHI_BROWSER_FAILURE = 4,
    };
    enum class AvahiResolverEvent : int32_t {
        AVAHI_RESOLVER_FOUND = 0,
        AVAHI_RESOLVER_FAILURE = 1,
    };

    // Interface and protocol "any".
    static constexpr AvahiIfIndex InterfaceAny = AVAHI_IF_UNSPEC;
    static constexpr AvahiProtocol ProtocolAny = AVAHI_PROTO_UNSPEC;

    static AvahiThreadedPoll* avahi_threaded_poll_new() { return ::avahi_threaded_poll_new(); }
    static void avahi_threaded_poll_free(AvahiThreadedPoll* poll) { ::avahi_threaded_poll_free(poll); }
    static const AvahiPoll* avahi_threaded_poll_get(AvahiThreadedPoll* poll) { return ::avahi_threaded_poll_get(poll); }
    static int avahi_threaded_poll_start(AvahiThreadedPoll* poll) { return ::avahi_threaded_poll_start(poll); }
    // Quits the loop from a thread other than the loop's and waits for the loop's thread to end.
    static int avahi_threaded_poll_stop(AvahiThreadedPoll* poll) { return ::avahi_threaded_poll_stop(poll); }
    // Quits the loop from inside one of its callbacks.
    static void avahi_threaded_poll_quit(AvahiThreadedPoll* poll) { ::avahi_threaded_poll_quit(poll); }
    // The loop's lock: held by the loop's thread while it runs callbacks; other threads take it
    // around every other call. Not re-entrant.
    static void avahi_threaded_poll_lock(AvahiThreadedPoll* poll) { ::avahi_threaded_poll_lock(poll); }
    static void avahi_threaded_poll_unlock(AvahiThreadedPoll* poll) { ::avahi_threaded_poll_unlock(poll); }

    // A client that waits for the daemon (AVAHI_CLIENT_CONNECTING) while it is not running; none
    // only when the system bus itself cannot be reached. The callback may run inside this call.
    static ::AvahiClient* avahi_client_new(const AvahiPoll* poll, AvahiClientCallback callback, void* userData, int* error)
    {
        return ::avahi_client_new(poll, AVAHI_CLIENT_NO_FAIL, callback, userData, error);
    }
    static void avahi_client_free(::AvahiClient* client) { ::avahi_client_free(client); }
    static int avahi_client_errno(::AvahiClient* client) { return ::avahi_client_errno(client); }
    static const char* avahi_strerror(int error) { return ::avahi_strerror(error); }

    // A timer of the poll, run on its event thread; armed to fire `milliseconds` from now.
    static AvahiTimeout* timeout_new(const AvahiPoll* poll, AvahiTimeoutCallback callback, void* userData)
    {
        return poll->timeout_new(poll, nullptr, callback, userData);
    }
    static void timeout_arm(const AvahiPoll* poll, AvahiTimeout* timeout, unsigned milliseconds)
    {
        struct timeval when;
        poll->timeout_update(timeout, ::avahi_elapse_time(&when, milliseconds, 0));
    }
    static void timeout_free(const AvahiPoll* poll, AvahiTimeout* timeout) { poll->timeout_free(timeout); }

    static AvahiServiceBrowser* avahi_service_browser_new(::AvahiClient* client, const char* type,
                                                          AvahiServiceBrowserCallback callback, void* userData)
    {
        return ::avahi_service_browser_new(client, InterfaceAny, ProtocolAny, type, nullptr,
                                           static_cast<AvahiLookupFlags>(0), callback, userData);
    }
    static void avahi_service_browser_free(AvahiServiceBrowser* browser) { ::avahi_service_browser_free(browser); }

    static AvahiServiceResolver* avahi_service_resolver_new(::AvahiClient* client, AvahiIfIndex interfaceIndex,
                                                            AvahiProtocol protocol, const char* name, const char* type,
                                                            const char* domain, AvahiServiceResolverCallback callback,
                                                            void* userData)
    {
        return ::avahi_service_resolver_new(client, interfaceIndex, protocol, name, type, domain, ProtocolAny,
                                            static_cast<AvahiLookupFlags>(0), callback, userData);
    }
    static void avahi_service_resolver_free(AvahiServiceResolver* resolver) { ::avahi_service_resolver_free(resolver); }

    static AvahiEntryGroup* avahi_entry_group_new(::AvahiClient* client, AvahiEntryGroupCallback callback, void* userData)
    {
        return ::avahi_entry_group_new(client, callback, userData);
    }
    static void avahi_entry_group_free(AvahiEntryGroup* group) { ::avahi_entry_group_free(group); }
    // On any interface and protocol, in the default domain, on this host, without TXT strings.
    static int avahi_entry_group_add_service(AvahiEntryGroup* group, const char* name, const char* type, uint16_t port)
    {
        return ::avahi_entry_group_add_service(group, InterfaceAny, ProtocolAny, static_cast<AvahiPublishFlags>(0),
                                               name, type, nullptr, nullptr, port, static_cast<const char*>(nullptr));
    }
    static int avahi_entry_group_commit(AvahiEntryGroup* group) { return ::avahi_entry_group_commit(group); }
    static ::AvahiClient* avahi_entry_group_get_client(AvahiEntryGroup* group) { return ::avahi_entry_group_get_client(group); }
    static int avahi_entry_group_get_state(AvahiEntryGroup* group) { return ::avahi_entry_group_get_state(group); }
};

// The event values above are Avahi's own.
static_assert(static_cast<int>(AvahiClient::AvahiBrowserEvent::AVAHI_BROWSER_NEW) == ::AVAHI_BROWSER_NEW);
static_assert(static_cast<int>(AvahiClient::AvahiBrowserEvent::AVAHI_BROWSER_REMOVE) == ::AVAHI_BROWSER_REMOVE);
static_assert(static_cast<int>(AvahiClient::AvahiBrowserEvent::AVAHI_BROWSER_CACHE_EXHAUSTED) == ::AVAHI_BROWSER_CACHE_EXHAUSTED);
static_assert(static_cast<int>(AvahiClient::AvahiBrowserEvent::AVAHI_BROWSER_ALL_FOR_NOW) == ::AVAHI_BROWSER_ALL_FOR_NOW);
static_assert(static_cast<int>(AvahiClient::AvahiBrowserEvent::AVAHI_BROWSER_FAILURE) == ::AVAHI_BROWSER_FAILURE);
static_assert(static_cast<int>(AvahiClient::AvahiResolverEvent::AVAHI_RESOLVER_FOUND) == ::AVAHI_RESOLVER_FOUND);
static_assert(static_cast<int>(AvahiClient::AvahiResolverEvent::AVAHI_RESOLVER_FAILURE) == ::AVAHI_RESOLVER_FAILURE);

} // namespace libvyrnet::linux

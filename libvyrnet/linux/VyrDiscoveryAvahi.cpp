#include "linux/VyrDiscoveryAvahi.h"

#include "VyrAddress.h"
#include "VyrFailure.h"
#include "detail/VyrLogText.h"
#include "VyrLogging.h"
#include "detail/VyrUtils.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace libvyrnet::linux {

namespace {

constexpr std::string_view LogSource = "VyrDiscoveryAvahi";
constexpr std::string_view EventThreadSource = "VyrDiscoveryAvahi.EventThread";
constexpr std::string_view ResolverSource = "VyrDiscoveryAvahi.Resolver";
constexpr std::string_view ServiceTypeText = "_vyr._tcp";

void Log(std::string_view message) { VyrLogging::Write(message, LogSource); }

// Holds the threaded poll's lock for a caller that is not on the event thread.
class PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* poll) : poll(poll)
    {
        if (poll) AvahiClient::avahi_threaded_poll_lock(poll);
    }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;
    ~PollLock()
    {
        if (poll) AvahiClient::avahi_threaded_poll_unlock(poll);
    }

private:
    AvahiThreadedPoll* poll;
};

// The address of Avahi's address record: IPv4 or IPv6 (scope 0) in network byte order.
std::vector<asio::ip::address> AddressOf(const AvahiAddress* address)
{
    if (!address) return {};
    if (address->proto == AVAHI_PROTO_INET) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &address->data.ipv4.address, bytes.size());
        return {asio::ip::address_v4(bytes)};
    }
    if (address->proto == AVAHI_PROTO_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), address->data.ipv6.address, bytes.size());
        return {asio::ip::address_v6(bytes, 0)};
    }
    return {};
}

} // namespace

VyrDiscoveryAvahi::VyrDiscoveryAvahi()
{
    ServiceType = VyrUtils::StringToPtrUTF8(ServiceTypeText);

    SimplePoll = AvahiClient::avahi_threaded_poll_new();
    if (!SimplePoll) {
        Log("Failure creating simple poll");
        return;
    }
    Poll = AvahiClient::avahi_threaded_poll_get(SimplePoll);
    if (!Poll) {
        Log("Failure retrieving poll");
        return;
    }

    // The event thread is not running yet, so nothing here needs the poll's lock.
    int error = 0;
    Client = AvahiClient::avahi_client_new(Poll, &ClientCallback, this, &error);
    if (!Client) {
        Log("Failure creating client: " + std::to_string(error));
    } else {
        Browser = AvahiClient::avahi_service_browser_new(Client, ServiceType, &ServiceBrowserCallback, this);
        // The browser reports no code of its own; the client's code variable is what there is.
        if (!Browser) Log("Failure creating browser: " + std::to_string(error));
    }

    if (AvahiClient::avahi_threaded_poll_start(SimplePoll) != 0) {
        const int startError = errno;
        Dispose();
        throw std::system_error(startError, std::generic_category(), "Avahi event thread");
    }
    Running = true;
    Log("BrowserStarted");
}

void VyrDiscoveryAvahi::DisposeInternal()
{
    if (Running) {
        // Quits the loop, which then wakes from its poll, and waits for the event thread to end: the
        // loop's callbacks use the browser, the client and the resolvers freed below, so none of
        // them may be freed while it still runs.
        AvahiClient::avahi_threaded_poll_stop(SimplePoll);
        Running = false;
        if (!EventThreadFailed) Log("EventThead exiting...");
    }
    if (Browser) {
        AvahiClient::avahi_service_browser_free(Browser);
        Browser = nullptr;
    }
    // Every entry group is freed here, while its client still exists.
    VyrDiscovery::DisposeInternal();
    if (Client) {
        AvahiClient::avahi_client_free(Client);
        Client = nullptr;
    }
    VyrUtils::FreeXMLIntPtr(ServiceType);
    ServiceType = nullptr;
    if (SimplePoll) {
        AvahiClient::avahi_threaded_poll_free(SimplePoll);
        SimplePoll = nullptr;
        Poll = nullptr;
    }
}

bool VyrDiscoveryAvahi::RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    PollLock pollLock(Running ? SimplePoll : nullptr);
    std::scoped_lock lock(Lock);
    if (GetEntry(address)) return false;

    auto entry = std::make_shared<EntryAvahi>();
    entry->Address = address;
    entry->State = VyrDiscoveryEntryState::Registered;
    // The group tells its entry of its state; it is freed before the entry goes.
    AvahiEntryGroup* group = Client ? AvahiClient::avahi_entry_group_new(Client, &EntryGroupCallback, entry.get()) : nullptr;
    if (!group) {
        Log("Could not create avahi group");
        return false;
    }
    const std::string fullName = address->ToString();
    char* name = VyrUtils::StringToPtrUTF8(fullName);
    const int added = AvahiClient::avahi_entry_group_add_service(group, name, ServiceType,
                                                                 static_cast<uint16_t>(address->Port & 0xFFFF));
    VyrUtils::FreeXMLIntPtr(name);
    if (added != 0) {
        AvahiClient::avahi_entry_group_free(group);
        Log("Could not add entry to avahi group");
        return false;
    }
    if (AvahiClient::avahi_entry_group_commit(group) != 0) {
        AvahiClient::avahi_entry_group_free(group);
        Log("Could not commit new avahi group");
        return false;
    }

    Log("RegisterAddress.Success: " + fullName);
    entry->Group = group;
    AddEntry(entry);
    return true;
}

bool VyrDiscoveryAvahi::DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    PollLock pollLock(Running ? SimplePoll : nullptr);
    std::scoped_lock lock(Lock);
    const auto entry = GetEntry(address);
    if (!entry) return false;
    // Releasing an EntryAvahi frees its group, which withdraws the service.
    RemoveEntry(entry->Address, true);
    Log("DeRegisterAddress: " + address->ToString());
    return true;
}

void VyrDiscoveryAvahi::EntryAvahi::DisposeInternal()
{
    if (Group) {
        AvahiClient::avahi_entry_group_free(Group);
        Group = nullptr;
    }
    VyrDiscoveryEntry::DisposeInternal();
}

void VyrDiscoveryAvahi::ClientCallback(::AvahiClient*, AvahiClientState, void*) {}

void VyrDiscoveryAvahi::EntryGroupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* userData)
{
    // Another host holds the name: the daemon withdraws the source, which stays unpublished.
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    const auto* entry = static_cast<const EntryAvahi*>(userData);
    Log("RegisterAddress.Collision: " + entry->Address->ToString());
}

void VyrDiscoveryAvahi::ServiceBrowserCallback(AvahiServiceBrowser*, AvahiIfIndex interfaceIndex,
                                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                                               const char* type, const char* domain, AvahiLookupResultFlags,
                                               void* userData)
{
    auto* self = static_cast<VyrDiscoveryAvahi*>(userData);
    // Nothing may unwind through Avahi's C frames: a failure ends the event loop, as one escaping
    // the loop would.
    try {
        self->OnBrowserEvent(interfaceIndex, protocol, event, name, type, domain);
    } catch (const std::exception& failure) {
        self->EventThreadFailed = true;
        VyrLogging::Write(VyrFailure::Text(failure), EventThreadSource);
        AvahiClient::avahi_threaded_poll_quit(self->SimplePoll);
    }
}

void VyrDiscoveryAvahi::OnBrowserEvent(AvahiIfIndex interfaceIndex, AvahiProtocol protocol, AvahiBrowserEvent event,
                                       const char* name, const char* type, const char* domain)
{
    switch (static_cast<AvahiClient::AvahiBrowserEvent>(event)) {
    case AvahiClient::AvahiBrowserEvent::AVAHI_BROWSER_NEW:
        // The resolver frees itself in its callback: each one reports once.
        if (!AvahiClient::avahi_service_resolver_new(Client, interfaceIndex, protocol, name, type, domain,
                                                     &ServiceResolverCallback, this)) {
            Log("Failure creating resolver");
        }
        return;
    case AvahiClient::AvahiBrowserEvent::AVAHI_BROWSER_REMOVE:
        // Removes only a discovered entry, whichever interface or protocol withdrew it.
        if (name) RemoveDiscoveredEntry(VyrUtils::PtrToStringUTF8(name));
        return;
    default:
        return;
    }
}

void VyrDiscoveryAvahi::ServiceResolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                                                AvahiResolverEvent event, const char* name, const char*, const char*,
                                                const char*, const AvahiAddress* address, uint16_t port,
                                                AvahiStringList*, AvahiLookupResultFlags, void* userData)
{
    auto* self = static_cast<VyrDiscoveryAvahi*>(userData);
    try {
        self->OnResolverEvent(event, name, address, port);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), ResolverSource);
    }
    AvahiClient::avahi_service_resolver_free(resolver);
}

void VyrDiscoveryAvahi::OnResolverEvent(AvahiResolverEvent event, const char* name, const AvahiAddress* address,
                                        uint16_t port)
{
    if (static_cast<AvahiClient::AvahiResolverEvent>(event) != AvahiClient::AvahiResolverEvent::AVAHI_RESOLVER_FOUND) {
        return;
    }
    const std::string fullName = VyrUtils::PtrToStringUTF8(name);
    if (!VyrAddress::IsValid(fullName)) {
        Log("InvalidAddressReceived: " + VyrLogText::Outside(fullName));
        return;
    }
    // Avahi delivers the port in host byte order; it is handed on as it is.
    UpdateDiscoveredEntry(fullName, port, AddressOf(address));
}

} // namespace libvyrnet::linux

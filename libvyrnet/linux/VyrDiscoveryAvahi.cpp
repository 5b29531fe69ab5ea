#include "linux/VyrDiscoveryAvahi.h"

#include "VyrAddress.h"
#include "VyrFailure.h"
#include "detail/VyrLogText.h"
#include "VyrLogging.h"
#include "VyrOutsideText.h"
#include "detail/VyrUtils.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace libvyrnet::linux {

namespace {

constexpr std::string_view LogSource = "VyrDiscoveryAvahi";
constexpr std::string_view EventThreadSource = "VyrDiscoveryAvahi.EventThread";
constexpr std::string_view ResolverSource = "VyrDiscoveryAvahi.Resolver";
constexpr std::string_view ServiceTypeText = "_vyr._tcp";

constexpr std::string_view NoDaemonReason = "no DNS-SD service is running: start avahi-daemon";
// How soon a client that could not be made, or that failed for another reason than the daemon
// going away, is tried again.
constexpr unsigned RetryMilliseconds = 2000;
// How often a source whose name another program of this machine, or another host, holds is tried
// again: the daemon tells no one when the name comes free.
constexpr unsigned TakenRetryMilliseconds = 3000;

void Log(std::string_view message) { VyrLogging::Write(message, LogSource); }

// Why the daemon refused a registration, in words for the source's user. Adding a service whose
// name the daemon already publishes is refused as a collision: a name another client of this
// machine's daemon holds.
std::string ReasonOf(int error)
{
    if (error == AVAHI_ERR_COLLISION) return std::string(VyrDiscovery::NameTakenHere);
    return std::string("the DNS-SD service refused it: ") + AvahiClient::avahi_strerror(error);
}

bool NameTaken(std::string_view reason)
{
    return reason == VyrDiscovery::NameTakenHere || reason == VyrDiscovery::NameTakenOnNetwork;
}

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

// The pipes open in this process, by descriptor.
std::set<int> OpenPipes()
{
    std::set<int> pipes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int descriptor = std::atoi(entry.path().filename().c_str());
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode)) pipes.insert(descriptor);
    }
    return pipes;
}

// Avahi's poll wakes its thread through a pipe that it opens inheritable, and that a program this
// process starts would then hold: the pipes that appeared while the poll was made are its.
AvahiThreadedPoll* NewPollNotInherited()
{
    const std::set<int> before = OpenPipes();
    AvahiThreadedPoll* poll = AvahiClient::avahi_threaded_poll_new();
    for (const int descriptor : OpenPipes())
        if (!before.count(descriptor)) ::fcntl(descriptor, F_SETFD, ::fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
    return poll;
}

} // namespace

VyrDiscoveryAvahi::VyrDiscoveryAvahi()
{
    ServiceType = VyrUtils::StringToPtrUTF8(ServiceTypeText);

    SimplePoll = NewPollNotInherited();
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
    Reconnect = AvahiClient::timeout_new(Poll, &ReconnectCallback, this);
    RetryTaken = AvahiClient::timeout_new(Poll, &RetryTakenCallback, this);
    Connect();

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
    if (Reconnect) {
        AvahiClient::timeout_free(Poll, Reconnect);
        Reconnect = nullptr;
    }
    if (RetryTaken) {
        AvahiClient::timeout_free(Poll, RetryTaken);
        RetryTaken = nullptr;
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

    // The entry stays while its source lives, published or not, so that it is published again
    // whenever the daemon (re)appears.
    auto entry = std::make_shared<EntryAvahi>();
    entry->Owner = this;
    entry->Address = address;
    entry->State = VyrDiscoveryEntryState::Registered;
    AddEntry(entry);
    if (!Poll) {
        entry->Problem = "the DNS-SD client could not start";
        Log("RegisterAddress.Failed: " + VyrOutsideText(address->ToString()) + ": " + entry->Problem);
        return true;
    }
    if (!DaemonRunning) {
        entry->Problem = std::string(NoDaemonReason);
        Log("RegisterAddress.Waiting: " + VyrOutsideText(address->ToString()) + ": " + entry->Problem);
        return true;
    }
    Publish(*entry);
    return true;
}

void VyrDiscoveryAvahi::Publish(EntryAvahi& entry)
{
    std::scoped_lock lock(Lock);
    if (entry.Group || !Client) return;
    const std::string fullName = entry.Address->ToString();
    const auto fail = [&](int error, AvahiEntryGroup* group) {
        if (group) AvahiClient::avahi_entry_group_free(group);
        std::string reason = ReasonOf(error);
        // A retry that meets the same refusal is not logged again.
        if (reason != entry.Problem) Log("RegisterAddress.Failed: " + VyrOutsideText(fullName) + ": " + reason);
        entry.Problem = std::move(reason);
        if (error == AVAHI_ERR_COLLISION) RetryTakenLater();
    };
    // The group tells its entry of its state; it is freed before the entry goes.
    AvahiEntryGroup* group = AvahiClient::avahi_entry_group_new(Client, &EntryGroupCallback, &entry);
    if (!group) return fail(AvahiClient::avahi_client_errno(Client), nullptr);
    char* name = VyrUtils::StringToPtrUTF8(fullName);
    const int added = AvahiClient::avahi_entry_group_add_service(group, name, ServiceType,
                                                                 static_cast<uint16_t>(entry.Address->Port & 0xFFFF));
    VyrUtils::FreeXMLIntPtr(name);
    if (added != 0) return fail(added, group);
    if (const int committed = AvahiClient::avahi_entry_group_commit(group); committed != 0) return fail(committed, group);

    entry.Group = group;
    // A name found taken stays so while the daemon probes for it again: the group's callback clears
    // the reason once the daemon has published the name, or keeps it.
    if (NameTaken(entry.Problem)) return;
    entry.Problem.clear();
    Log("RegisterAddress.Success: " + VyrOutsideText(fullName));
}

void VyrDiscoveryAvahi::RetryTakenLater()
{
    if (RetryTaken) AvahiClient::timeout_arm(Poll, RetryTaken, TakenRetryMilliseconds);
}

std::vector<std::shared_ptr<VyrDiscoveryAvahi::EntryAvahi>> VyrDiscoveryAvahi::LocalEntries()
{
    std::vector<std::shared_ptr<EntryAvahi>> local;
    for (const auto& entry : GetLocalEntries())
        if (auto own = std::dynamic_pointer_cast<EntryAvahi>(entry)) local.push_back(std::move(own));
    return local;
}

bool VyrDiscoveryAvahi::DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    PollLock pollLock(Running ? SimplePoll : nullptr);
    std::scoped_lock lock(Lock);
    const auto entry = GetEntry(address);
    if (!entry) return false;
    // Releasing an EntryAvahi frees its group, which withdraws the service.
    RemoveEntry(entry->Address, true);
    Log("DeRegisterAddress: " + VyrLogText::Outside(address->ToString()));
    return true;
}

void VyrDiscoveryAvahi::EntryAvahi::FreeGroup()
{
    if (!Group) return;
    AvahiClient::avahi_entry_group_free(Group);
    Group = nullptr;
}

void VyrDiscoveryAvahi::EntryAvahi::DisposeInternal()
{
    FreeGroup();
    VyrDiscoveryEntry::DisposeInternal();
}

void VyrDiscoveryAvahi::Connect()
{
    int error = 0;
    // With the daemon running, its callback may already have run (and published) inside this call.
    ::AvahiClient* client = AvahiClient::avahi_client_new(Poll, &ClientCallback, this, &error);
    if (client) {
        Client = client;
        return;
    }
    OnDaemonGone(std::string(NoDaemonReason) + " (the system bus: " + AvahiClient::avahi_strerror(error) + ")");
    if (Reconnect) AvahiClient::timeout_arm(Poll, Reconnect, RetryMilliseconds);
}

void VyrDiscoveryAvahi::ClientCallback(::AvahiClient* client, AvahiClientState state, void* userData)
{
    auto* self = static_cast<VyrDiscoveryAvahi*>(userData);
    try {
        self->OnClientState(client, state);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), EventThreadSource);
    }
}

void VyrDiscoveryAvahi::OnClientState(::AvahiClient* client, AvahiClientState state)
{
    // Also when called inside avahi_client_new, before it has returned the client.
    Client = client;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        OnDaemonRunning();
        return;
    case AVAHI_CLIENT_CONNECTING:
        OnDaemonGone(std::string(NoDaemonReason));
        return;
    case AVAHI_CLIENT_FAILURE: {
        const int error = AvahiClient::avahi_client_errno(client);
        OnDaemonGone(std::string(NoDaemonReason) + " (" + AvahiClient::avahi_strerror(error) + ")");
        // The client is of no further use; it is replaced on the event loop, outside its own callback.
        // A daemon that went away is waited for at once, anything else after a pause.
        if (Reconnect) AvahiClient::timeout_arm(Poll, Reconnect, error == AVAHI_ERR_DISCONNECTED ? 0 : RetryMilliseconds);
        return;
    }
    default:
        // The daemon re-establishes the host's own name (S_REGISTERING, S_COLLISION): it drops
        // every service meanwhile; each is published again once it runs.
        DaemonRunning = false;
        for (const auto& entry : LocalEntries()) entry->FreeGroup();
        return;
    }
}

void VyrDiscoveryAvahi::ReconnectCallback(AvahiTimeout*, void* userData)
{
    auto* self = static_cast<VyrDiscoveryAvahi*>(userData);
    try {
        if (self->Client) {
            AvahiClient::avahi_client_free(self->Client);
            self->Client = nullptr;
        }
        self->Connect();
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), EventThreadSource);
    }
}

void VyrDiscoveryAvahi::RetryTakenCallback(AvahiTimeout*, void* userData)
{
    auto* self = static_cast<VyrDiscoveryAvahi*>(userData);
    try {
        self->PublishTaken();
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), EventThreadSource);
    }
}

void VyrDiscoveryAvahi::PublishTaken()
{
    // Without the daemon every source waits for it instead; it publishes them all when it returns.
    if (!DaemonRunning) return;
    std::scoped_lock lock(Lock);
    // A source still refused arms the timer again.
    for (const auto& entry : LocalEntries()) {
        // A group the daemon withdrew for another host's claim is published anew, and so probed again.
        if (entry->Group && AvahiClient::avahi_entry_group_get_state(entry->Group) == AVAHI_ENTRY_GROUP_COLLISION)
            entry->FreeGroup();
        if (!entry->Group && NameTaken(entry->Problem)) Publish(*entry);
    }
}

void VyrDiscoveryAvahi::OnDaemonRunning()
{
    AbsenceLogged = false;
    DaemonRunning = true;
    const std::vector<std::shared_ptr<EntryAvahi>> local = LocalEntries();
    Log("DaemonRunning: publishing " + std::to_string(local.size()) + " sources, browsing");
    if (!Browser) {
        Browser = AvahiClient::avahi_service_browser_new(Client, ServiceType, &ServiceBrowserCallback, this);
        if (!Browser) Log("Failure creating browser: " + std::string(AvahiClient::avahi_strerror(AvahiClient::avahi_client_errno(Client))));
    }
    for (const auto& entry : local) Publish(*entry);
}

void VyrDiscoveryAvahi::OnDaemonGone(const std::string& reason)
{
    DaemonRunning = false;
    if (!AbsenceLogged) Log("NoDaemon: " + reason + "; the sources are published when it runs");
    AbsenceLogged = true;
    // Only a browse that ran found anything: while the daemon stays away, each retry drops nothing.
    const bool browsed = Browser != nullptr;
    if (Browser) {
        AvahiClient::avahi_service_browser_free(Browser);
        Browser = nullptr;
    }
    std::scoped_lock lock(Lock);
    for (const auto& entry : LocalEntries()) {
        entry->FreeGroup();
        entry->Problem = reason;
    }
    if (browsed) RemoveBrowsedEntries();
}

void VyrDiscoveryAvahi::EntryGroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userData)
{
    auto* entry = static_cast<EntryAvahi*>(userData);
    std::string problem;
    std::string_view line = "RegisterAddress.Success: ";
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host holds the name: the daemon withdraws the source, which is tried again until
        // that host lets the name go.
        problem = VyrDiscovery::NameTakenOnNetwork;
        line = "RegisterAddress.Collision: ";
        entry->Owner->RetryTakenLater();
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        problem = ReasonOf(AvahiClient::avahi_client_errno(AvahiClient::avahi_entry_group_get_client(group)));
        line = "RegisterAddress.Failed: ";
        break;
    default:
        return;
    }
    std::scoped_lock lock(entry->Owner->Lock);
    // A retry that meets the same refusal is not logged again; a name published after a refusal is.
    if (problem == entry->Problem) return;
    Log(std::string(line) + VyrOutsideText(entry->Address->ToString()) + (problem.empty() ? "" : ": " + problem));
    entry->Problem = std::move(problem);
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
                                                AvahiStringList*, AvahiLookupResultFlags flags, void* userData)
{
    auto* self = static_cast<VyrDiscoveryAvahi*>(userData);
    try {
        self->OnResolverEvent(event, name, address, port, flags);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), ResolverSource);
    }
    AvahiClient::avahi_service_resolver_free(resolver);
}

void VyrDiscoveryAvahi::OnResolverEvent(AvahiResolverEvent event, const char* name, const AvahiAddress* address,
                                        uint16_t port, AvahiLookupResultFlags flags)
{
    if (static_cast<AvahiClient::AvahiResolverEvent>(event) != AvahiClient::AvahiResolverEvent::AVAHI_RESOLVER_FOUND) {
        return;
    }
    const std::string fullName = VyrUtils::PtrToStringUTF8(name);
    if (!VyrAddress::IsValid(fullName)) {
        Log("InvalidAddressReceived: " + VyrLogText::Outside(fullName));
        return;
    }
    // Avahi delivers the port in host byte order; it is handed on as it is. The daemon marks the
    // records it publishes itself: a service of another program of this machine (ours are local
    // entries, which the registry leaves as they are).
    UpdateDiscoveredEntry(fullName, port, AddressOf(address), (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0);
}

} // namespace libvyrnet::linux

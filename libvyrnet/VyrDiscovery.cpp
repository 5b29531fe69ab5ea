#include "VyrDiscovery.h"

#include "VyrAddress.h"
#include "detail/VyrConstants.h"
#include "VyrCulture.h"
#include "detail/VyrDiscoveryClient.h"
#include "detail/VyrDiscoveryEntry.h"
#include "detail/VyrEntryIndex.h"
#include "VyrFailure.h"
#include "detail/VyrLibraryEnd.h"
#include "VyrLibraryEnded.h"
#include "detail/VyrLogText.h"
#include "detail/VyrThreadPool.h"
#include "VyrLogging.h"
#include "VyrOutsideText.h"
#include "VyrPlatform.h"
#include "VyrSettings.h"
#include "detail/VyrSortedNames.h"
#include "detail/VyrUtils.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace libvyrnet {

namespace {

constexpr std::string_view LogSource = "VyrDiscovery";
constexpr auto ExpiryInterval = std::chrono::seconds(10);

std::recursive_mutex& InstanceLock()
{
    static auto* lock = new std::recursive_mutex; // never destroyed, like the instance it guards
    return *lock;
}

std::shared_ptr<VyrDiscovery>& Instance()
{
    static auto* instance = new std::shared_ptr<VyrDiscovery>;
    return *instance;
}

// Set by ReleaseInstance under InstanceLock.
bool Released = false;

// Default ports of the schemes a URL may use without writing a port; vyr has none.
int32_t DefaultPortOf(std::string scheme)
{
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    static const std::pair<std::string_view, int32_t> known[] = {
        {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"gopher", 70},
        {"nntp", 119}, {"news", 119}, {"telnet", 23}, {"ldap", 389}, {"mailto", 25}, {"net.tcp", 808},
    };
    for (const auto& [name, port] : known)
        if (name == scheme) return port;
    return -1;
}

struct UrlParts {
    std::string Host;
    int32_t Port = -1;
};

// The host and port of an absolute URI of any scheme; none when the text is not one.
std::optional<UrlParts> ParseAbsoluteUrl(std::string_view url)
{
    // A URI with its scheme (a fragment allowed); a relative reference is none.
    const auto uri = boost::urls::parse_uri(url);
    if (!uri) return std::nullopt;
    UrlParts parts;
    // An IPv6 literal without its brackets, a name as written.
    parts.Host = uri->encoded_host_address();
    const std::string_view portText = uri->port();
    if (portText.empty()) {
        parts.Port = DefaultPortOf(uri->scheme());
        return parts;
    }
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), parts.Port);
    if (error != std::errc() || end != portText.data() + portText.size() || parts.Port > 65535) return std::nullopt;
    return parts;
}

// One line for all addresses a report added: at most VyrAddress::MaxAddresses of them.
std::string AddressesLine(std::string line, const VyrAddress::IPAddressList& added)
{
    for (const asio::ip::address& ip : added) {
        line += ',';
        line += ip.to_string();
    }
    return line;
}

} // namespace

VyrDiscovery::VyrDiscovery()
    : Names(std::make_shared<const std::vector<std::string>>()), SortedNames(std::make_unique<VyrSortedNames>()),
      Entries(std::make_unique<VyrEntryIndex>())
{
    try {
        const std::string server = VyrSettings::GetInstance().GetString("DiscoveryServer", "");
        if (!server.empty()) Client.Store(std::make_shared<VyrDiscoveryClient>(server, this));
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

VyrDiscovery::~VyrDiscovery() = default;

std::shared_ptr<VyrDiscovery> VyrDiscovery::GetInstance()
{
    std::scoped_lock lock(InstanceLock());
    // A registry released by the end, or one made during it, would serve no one.
    if (Released || VyrLibraryEnd::HasBegun()) throw VyrLibraryEnded("VyrDiscovery::GetInstance");
    std::shared_ptr<VyrDiscovery>& instance = Instance();
    if (!instance) instance = CreateForPlatform();
    return instance;
}

void VyrDiscovery::ReleaseInstance()
{
    std::shared_ptr<VyrDiscovery> instance;
    {
        std::scoped_lock lock(InstanceLock());
        Released = true;
        instance = Instance();
    }
    // Outside the lock: a caller of GetInstance meanwhile is answered at once, not held up while
    // the back-end's threads end.
    if (instance) instance->Dispose();
}

void VyrDiscovery::Subscribe(const std::shared_ptr<IVyrDiscoveryNotify>& subscriber)
{
    if (!subscriber) return;
    std::scoped_lock lock(Lock);
    for (const Subscriber& known : Subscribers)
        if (known.Key == subscriber.get()) return;
    Subscribers.push_back(Subscriber{subscriber.get(), subscriber});
}

void VyrDiscovery::Unsubscribe(const IVyrDiscoveryNotify* subscriber)
{
    std::scoped_lock lock(Lock);
    std::erase_if(Subscribers, [subscriber](const Subscriber& known) { return known.Key == subscriber; });
}

bool VyrDiscovery::RegisterAddress(const std::shared_ptr<VyrAddress>& address)
{
    if (!address) return false;
    {
        std::scoped_lock registration(RegistrationLock);
        // Under the lock that the release takes before it frees anything: a registration either
        // ends before the release begins or is refused.
        if (VyrLibraryEnd::HasBegun()) throw VyrLibraryEnded("VyrDiscovery::RegisterAddress");
        if (RegistrationsEnded) return false;
        if (!RegisterOwn(address)) return false;
    }
    // Receivers waiting for this source hear of it here: what the network later reports of it
    // leaves the local entry as it is and tells no one.
    OnNewAddress(address);
    return true;
}

bool VyrDiscovery::RegisterOwn(const std::shared_ptr<VyrAddress>& address)
{
    const std::shared_ptr<VyrDiscoveryClient> client = Client.Load();
    if (!client) {
        std::string refusal = NameRefusal(*address);
        bool nameTaken = false;
        if (refusal.empty() && !RegisterAddressInternal(address)) {
            const std::shared_ptr<VyrDiscoveryEntry> known = GetEntry(address);
            const bool own = known && known->State != VyrDiscoveryEntryState::Discovered;
            // An entry of our own means a pending state changed, not a refusal.
            if (own && known->Address == address) return false;
            if (own) refusal = "another source of this program publishes that name";
            else refusal = known && known->FromThisMachine ? NameTakenHere : NameTakenOnNetwork;
            nameTaken = !own;
        }
        std::scoped_lock lock(Lock);
        std::erase_if(Refusals, [&](const Refusal& refused) { return refused.Address == address; });
        if (!refusal.empty()) {
            VyrLogging::Write("RegisterAddress.Refused: " + VyrOutsideText(address->ToString()) + ": " + refusal, LogSource);
            Refusals.push_back(Refusal{address, std::move(refusal), nameTaken});
            // The source that held the name may have gone since the back-end refused, unseen.
            if (nameTaken && !GetEntry(address)) RegisterAgainFor({address->ToString()});
            return false;
        }
    } else {
        if (!RegisterAddressDefault(address)) return false;
        address->Removed = false;
        client->SendAddress(address);
    }
    return true;
}

void VyrDiscovery::RegisterAgain(const std::shared_ptr<VyrAddress>& address)
{
    {
        std::scoped_lock registration(RegistrationLock);
        if (RegistrationsEnded) return;
        {
            std::scoped_lock lock(Lock);
            const bool waiting = std::any_of(Refusals.begin(), Refusals.end(),
                [&](const Refusal& refused) { return refused.Address == address && refused.NameTaken; });
            if (!waiting) return;
        }
        VyrLogging::Write("RegisterAddress.Again: " + VyrOutsideText(address->ToString()) + ": the name is free", LogSource);
        if (!RegisterOwn(address)) return;
    }
    OnNewAddress(address);
}

void VyrDiscovery::RegisterAgainFor(const std::vector<std::string>& freedNames)
{
    std::vector<std::shared_ptr<VyrAddress>> waiting;
    for (const Refusal& refused : Refusals) {
        if (refused.NameTaken
            && std::find(freedNames.begin(), freedNames.end(), refused.Address->ToString()) != freedNames.end())
            waiting.push_back(refused.Address);
    }
    if (waiting.empty()) return;
    // On the pool: a back-end registers under locks that come before Lock (Avahi's poll lock, which
    // its event thread holds while it drops a source).
    VyrThreadPool::Post([registry = weak_from_this(), waiting = std::move(waiting)] {
        const std::shared_ptr<VyrDiscovery> self = registry.lock();
        if (!self) return;
        for (const auto& address : waiting) self->RegisterAgain(address);
    });
}

bool VyrDiscovery::DeregisterAddress(const std::shared_ptr<VyrAddress>& address)
{
    if (!address) return false;
    std::scoped_lock registration(RegistrationLock);
    // The release withdraws every source itself, and the back-end may be gone already.
    if (RegistrationsEnded) return false;
    {
        std::scoped_lock lock(Lock);
        // A refused source was never listed: the entry of its name, if any, is another source's.
        if (std::erase_if(Refusals, [&](const Refusal& refused) { return refused.Address == address; }) > 0) return false;
    }
    const std::shared_ptr<VyrDiscoveryClient> client = Client.Load();
    if (!client) return DeregisterAddressInternal(address);
    // Only the source listed under the name leaves: a refused one of the same name never was.
    const std::shared_ptr<VyrDiscoveryEntry> listed = GetEntry(address);
    if (!listed || listed->Address != address || !RemoveEntry(address, true)) return false;
    address->Removed = true;
    client->SendAddress(address);
    return true;
}

bool VyrDiscovery::DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    return RemoveEntry(address, true);
}

bool VyrDiscovery::RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    return RegisterAddressDefault(address);
}

bool VyrDiscovery::RegisterAddressDefault(const std::shared_ptr<VyrAddress>& address)
{
    std::scoped_lock lock(Lock);
    const std::shared_ptr<VyrDiscoveryEntry> known = GetEntry(address);
    if (known && known->State != VyrDiscoveryEntryState::Discovered) return false;
    if (known) RemoveEntry(address, true);
    auto entry = std::make_shared<VyrDiscoveryEntry>();
    entry->Address = address;
    entry->State = VyrDiscoveryEntryState::Local;
    AddEntry(entry);
    return true;
}

std::vector<std::shared_ptr<VyrAddress>> VyrDiscovery::GetAddressesInternal()
{
    std::scoped_lock lock(Lock);
    std::vector<std::shared_ptr<VyrAddress>> result;
    for (const auto& entry : Entries->Locals()) result.push_back(entry->Address);
    return result;
}

std::vector<std::shared_ptr<VyrDiscoveryEntry>> VyrDiscovery::GetLocalEntries()
{
    std::scoped_lock lock(Lock);
    return Entries->Locals();
}

bool VyrDiscovery::AddEntry(const std::shared_ptr<VyrDiscoveryEntry>& entry)
{
    std::scoped_lock lock(Lock);
    if (!Entries->Add(entry)) return false;
    SortedNames->Add(entry->Address->ToString());
    NamesChanged = true;
    return true;
}

bool VyrDiscovery::RemoveEntry(const std::shared_ptr<VyrAddress>& address, bool release)
{
    if (!address) return false;
    std::scoped_lock lock(Lock);
    const std::shared_ptr<VyrDiscoveryEntry> entry = Entries->Find(address->ToString());
    if (!entry) return false;
    const std::string fullName = entry->Address->ToString();
    Forget(*entry, fullName);
    if (release) entry->Dispose();
    if (entry->State == VyrDiscoveryEntryState::Discovered) RegisterAgainFor({fullName});
    return true;
}

void VyrDiscovery::Forget(const VyrDiscoveryEntry& entry, const std::string& fullName)
{
    Entries->Remove(entry);
    SortedNames->Remove(fullName);
    NamesChanged = true;
}

std::string VyrDiscovery::NameRefusal(const VyrAddress& address)
{
    const std::string fullName = address.ToString();
    if (fullName.size() > VyrAddress::MaxFullNameBytes) {
        return "the full name is " + std::to_string(fullName.size()) + " bytes long, DNS-SD allows "
            + std::to_string(VyrAddress::MaxFullNameBytes) + " and the machine name leaves no room to shorten it";
    }
    std::scoped_lock lock(Lock);
    // Peers would take both for one source: the first keeps the name, under no other that the
    // user never chose and that stored routes could not follow.
    if (const std::string other = Entries->LocalCaseVariant(fullName); !other.empty())
        return "differs only in case from \"" + VyrOutsideText(other) + "\", which this program publishes; DNS-SD names ignore case";
    return {};
}

std::string VyrDiscovery::NotPublishedReason(const std::shared_ptr<VyrAddress>& address)
{
    if (!address) return "not registered with DNS-SD";
    std::scoped_lock lock(Lock);
    const std::shared_ptr<VyrDiscoveryEntry> entry = GetEntry(address);
    if (entry && entry->Address == address) return entry->Problem;
    for (const Refusal& refused : Refusals)
        if (refused.Address == address) return refused.Reason;
    if (entry && entry->State != VyrDiscoveryEntryState::Discovered) return "another source of this program publishes that name";
    return "not registered with DNS-SD";
}

std::shared_ptr<VyrDiscoveryEntry> VyrDiscovery::GetEntry(const std::shared_ptr<VyrAddress>& address)
{
    if (!address) return nullptr;
    return GetEntry(address->ToString());
}

std::shared_ptr<VyrDiscoveryEntry> VyrDiscovery::GetEntry(std::string_view fullName)
{
    std::scoped_lock lock(Lock);
    return Entries->Find(fullName);
}

std::shared_ptr<VyrDiscoveryEntry> VyrDiscovery::GetEntryByPort(int32_t port, bool discovered)
{
    std::scoped_lock lock(Lock);
    for (const auto& entry : discovered ? Entries->All() : Entries->Locals())
        if (entry->Address->Port == port && (entry->State == VyrDiscoveryEntryState::Discovered) == discovered)
            return entry;
    return nullptr;
}

std::shared_ptr<VyrDiscoveryEntry> VyrDiscovery::UpdateDiscoveredEntry(
    std::string_view fullName, int32_t port, const std::optional<std::vector<asio::ip::address>>& addresses,
    bool fromThisMachine)
{
    const std::string head = VyrLogText::Outside(fullName) + ":" + std::to_string(port);
    // Outside the lock: a list from a server may be as long as a document allows, and only its
    // newest addresses can stay, so the lock is held for a handful of them.
    std::optional<VyrAddress::IPAddressList> newest;
    if (addresses) newest = VyrAddress::NewestOf(*addresses);
    std::vector<std::string> lines;
    std::shared_ptr<VyrDiscoveryEntry> entry;
    bool notify = false;
    {
        std::scoped_lock lock(Lock);
        entry = GetEntry(fullName);
        if (entry && entry->State != VyrDiscoveryEntryState::Discovered) {
            // A source this process publishes is described by this process alone. The same name seen
            // on another port is another host's source, which must not redirect local receivers to
            // it; on the same port it is, most likely, the echo of our own registration.
            if (entry->Address->Port != port) lines.push_back("Collision: " + head);
        } else if (entry) {
            if (fromThisMachine) entry->FromThisMachine = true;
            bool changed = false;
            if (entry->Address->Port != port) {
                entry->Address->Port = port;
                changed = true;
                lines.push_back("ChangePort: " + head);
            }
            if (newest) {
                const VyrAddress::IPAddressList added = entry->Address->AddAddresses(*newest);
                if (!added.empty()) {
                    changed = true;
                    lines.push_back(AddressesLine("AddIP: " + head, added));
                }
            }
            notify = addresses.has_value() && changed;
        } else {
            std::shared_ptr<VyrAddress> address = VyrAddress::Create(fullName, port);
            if (!address) return nullptr;
            entry = std::make_shared<VyrDiscoveryEntry>();
            entry->Address = address;
            entry->State = VyrDiscoveryEntryState::Discovered;
            entry->FromThisMachine = fromThisMachine;
            AddEntry(entry);
            lines.push_back("New: " + head);
            if (newest) {
                const VyrAddress::IPAddressList added = address->AddAddresses(*newest);
                if (!added.empty()) lines.push_back(AddressesLine("NewIP: " + head, added));
            }
        }
    }
    for (const std::string& line : lines) VyrLogging::Write(line, LogSource);
    if (notify) OnNewAddress(entry->Address);
    return entry;
}

bool VyrDiscovery::RemoveDiscoveredEntry(std::string_view fullName)
{
    std::scoped_lock lock(Lock);
    const std::shared_ptr<VyrDiscoveryEntry> entry = GetEntry(fullName);
    if (!entry || entry->State != VyrDiscoveryEntryState::Discovered) return false;
    RemoveEntry(entry->Address, true);
    VyrLogging::Write("Remove: " + VyrLogText::Outside(fullName) + ":" + std::to_string(entry->Address->Port.load()), LogSource);
    return true;
}

void VyrDiscovery::RemoveBrowsedEntries()
{
    std::scoped_lock lock(Lock);
    std::vector<std::string> browsed;
    for (const auto& entry : Entries->All())
        if (entry->State == VyrDiscoveryEntryState::Discovered && !entry->FromServer) browsed.push_back(entry->Address->ToString());
    for (const std::string& fullName : browsed) RemoveDiscoveredEntry(fullName);
}

void VyrDiscovery::RemoveExpiredAddresses()
{
    std::scoped_lock lock(Lock);
    const Clock::time_point now = Clock::now();
    LastExpiryCheck = now;
    RemoveDiscoveredWhere(
        [now](const VyrDiscoveryEntry& entry) { return entry.Expires != Clock::time_point{} && entry.Expires < now; },
        "ExpiredAddress: ");
}

void VyrDiscovery::RemoveServerAddresses()
{
    std::scoped_lock lock(Lock);
    RemoveDiscoveredWhere([](const VyrDiscoveryEntry& entry) { return entry.FromServer.load(); }, "RemovedAddressFromServer: ");
}

void VyrDiscovery::RemoveDiscoveredWhere(const std::function<bool(const VyrDiscoveryEntry&)>& picked, std::string_view line)
{
    std::vector<std::string> removed;
    for (const auto& entry : Entries->DiscoveredNewestFirst(picked)) {
        removed.push_back(entry->Address->ToString());
        VyrLogging::Write(std::string(line) + VyrLogText::Outside(removed.back()), LogSource);
        Forget(*entry, removed.back());
    }
    RegisterAgainFor(removed);
}

std::shared_ptr<VyrAddress> VyrDiscovery::FindByFullName(std::string_view fullName)
{
    if (fullName.empty()) return nullptr;
    const std::shared_ptr<VyrDiscoveryEntry> entry = GetEntry(fullName);
    return entry ? entry->Address : nullptr;
}

std::shared_ptr<VyrAddress> VyrDiscovery::FindByFullNameOrUrl(std::string_view text)
{
    if (text.empty()) return nullptr;
    if (IsUrl(text)) return CreateFromUrl(text, 0);
    return FindByFullName(text);
}

bool VyrDiscovery::IsUrl(std::string_view text)
{
    return VyrCulture::StartsWith(VyrCulture::ToLower(text), VyrConstants::UrlPrefix);
}

std::shared_ptr<VyrAddress> VyrDiscovery::AddressOfUrl(std::string_view url, int32_t defaultPort)
{
    if (url.empty()) return nullptr;
    const std::optional<UrlParts> parts = ParseAbsoluteUrl(url);
    if (!parts) return nullptr;
    const int32_t port = parts->Port > 0 ? parts->Port : defaultPort;
    if (port <= 0) return nullptr;
    return std::make_shared<VyrAddress>(parts->Host, std::to_string(port), port);
}

std::shared_ptr<VyrAddress> VyrDiscovery::CreateFromUrl(std::string_view url, int32_t defaultPort)
{
    std::shared_ptr<VyrAddress> address = AddressOfUrl(url, defaultPort);
    if (!address) return nullptr;
    const std::optional<std::vector<asio::ip::address>> resolved = VyrUtils::ResolveHostname(address->MachineName);
    if (!resolved || resolved->empty()) return nullptr;
    address->AddAddresses(*resolved);
    return address;
}

VyrDiscovery::NameArray VyrDiscovery::GetAddresses()
{
    if (LastExpiryCheck.load() < Clock::now() - ExpiryInterval) RemoveExpiredAddresses();
    // Made once after any number of changes: a list made per change would cost the whole list each time.
    if (NamesChanged.load()) {
        std::scoped_lock lock(Lock);
        if (NamesChanged.exchange(false)) Names.Store(std::make_shared<const std::vector<std::string>>(SortedNames->Sorted()));
    }
    return Names.Load();
}

void VyrDiscovery::OnNewAddress(const std::shared_ptr<VyrAddress>& address)
{
    const auto ips = address->Addresses();
    if (!ips || ips->empty()) return;
    std::vector<std::shared_ptr<IVyrDiscoveryNotify>> targets;
    {
        std::scoped_lock lock(Lock);
        for (const Subscriber& subscriber : Subscribers)
            if (auto target = subscriber.Target.lock()) targets.push_back(std::move(target));
    }
    // One subscriber's failure must not keep the news from the others.
    for (const auto& target : targets) {
        try {
            target->Notify(address);
        } catch (const std::exception& failure) {
            VyrLogging::Write(VyrFailure::Text(failure), "VyrDiscovery.OnNewAddress");
        }
    }
}

void VyrDiscovery::Dispose(bool disposing)
{
    {
        std::scoped_lock registration(RegistrationLock);
        RegistrationsEnded = true;
    }
    VyrBase::Dispose(disposing);
}

void VyrDiscovery::DisposeInternal()
{
    if (const std::shared_ptr<VyrDiscoveryClient> client = Client.Exchange(nullptr)) client->Dispose();
    DisposeEntries();
}

void VyrDiscovery::DisposeEntries()
{
    std::vector<std::shared_ptr<VyrDiscoveryEntry>> entries;
    {
        std::scoped_lock lock(Lock);
        entries = Entries->All();
    }
    // Outside the lock: a back-end's native cancel and its callbacks may take it.
    for (const auto& entry : entries) entry->Dispose();
    std::scoped_lock lock(Lock);
    Entries->Clear();
    Refusals.clear();
}

} // namespace libvyrnet

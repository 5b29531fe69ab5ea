/*
 * Keeps this process's sources registered with the platform's DNS-SD service and turns browse
 * results for _vyr._tcp.local into discovered entries. Registering creates an EntryWin32 that owns
 * a heap-built register request and a cancel handle. The entry's handle travels as the request's
 * context, so OnComplete can map a completion back to the entry and move it from RegisterPending
 * to Registered, or through the deregister states until RemoveEntry. A change of mind while a
 * request is outstanding only alters the state and is acted on at completion. Browse callbacks
 * gather one record list into a name, port, TTL and addresses, apply it and free the list.
 */
#include "win32/VyrDiscoveryWin32.h"

#include "VyrAddress.h"
#include "VyrFailure.h"
#include "detail/VyrLogText.h"
#include "VyrLogging.h"
#include "src/mdns/MDNSClient.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace libvyrnet::win32 {

namespace {

constexpr std::string_view LogSource = "VyrDiscoveryWin32";
constexpr std::string_view ServiceType = "_vyr._tcp.local";
// A record whose time to live is at least this long keeps its entry until the service goes away.
constexpr int32_t LastingTtl = 60;

void Log(std::string_view message) { VyrLogging::Write(message, LogSource); }

// The address's full name, ":" and its port.
std::string FullPort(const VyrAddress& address) { return address.ToString() + ":" + std::to_string(address.Port.load()); }

// Example: "a.b.c" becomes "abc"; used both to build the registered instance name and to compare
// names, so both sides lose their dots the same way.
std::string WithoutDots(std::string text)
{
    std::erase(text, '.');
    return text;
}

// A received instance name up to its service type: cut where "._vyr." starts, unless it starts
// the name.
std::string Cut(std::string name)
{
    // Example: "Cam._vyr._tcp.local" becomes "Cam"; "._vyr._tcp.local" stays whole because its
    // match is at 0, and a name without the marker is returned unchanged.
    const size_t at = name.find("._vyr.");
    if (at != std::string::npos && at > 0) name.resize(at);
    return name;
}

// Releases an instance built by CreateRegisterRequest: both strings, then the calloc'ed block;
// null is ignored.
void FreeInstance(DnsApi::DNS_SERVICE_INSTANCE* instance)
{
    if (!instance) return;
    DnsApi::FreeString(instance->pszInstanceName);
    DnsApi::FreeString(instance->pszHostName);
    std::free(instance);
}

struct InstanceDeleter {
    void operator()(DnsApi::DNS_SERVICE_INSTANCE* instance) const { FreeInstance(instance); }
};
using OwnedInstance = std::unique_ptr<DnsApi::DNS_SERVICE_INSTANCE, InstanceDeleter>;

} // namespace

VyrDiscoveryWin32::VyrDiscoveryWin32()
{
    // The browse starts before the client; if BeginDNSBrowse throws, construction stops before the
    // exit subscription exists.
    BeginDNSBrowse();
    BeginDNSClient();
    // The token is kept so DisposeInternal can unsubscribe.
    ProcessExitToken = VyrProcessExit::Subscribe([this] { CurrentDomain_ProcessExit(); });
}

void VyrDiscoveryWin32::BeginDNSBrowse()
{
    // The query name lives only for this call; the unique_ptr frees it on every exit path, the
    // rethrow included.
    const std::unique_ptr<char16_t, decltype(&DnsApi::FreeString)> queryName(DnsApi::CopyString(ServiceType),
                                                                              &DnsApi::FreeString);
    DnsApi::DNS_SERVICE_BROWSE_REQUEST request{};
    request.Version = DnsApi::QueryRequestVersion1;
    request.InterfaceIndex = 0;
    request.QueryName = queryName.get();
    request.pBrowseCallback = &OnBrowse;
    // The context is the discovery object itself, which OnBrowse casts back.
    request.pQueryContext = this;

    BrowseCancel = std::make_unique<DnsApi::DnsCancelHandle>(false);
    uint32_t status = 0;
    try {
        status = DnsApi::DnsServiceBrowse(&request, BrowseCancel->Get());
    } catch (...) {
        // Nothing started: the handle must not cancel anything when it goes.
        BrowseCancel->Clear();
        throw;
    }
    // Only RequestPending means the browse is running; any other status, 0 included, is logged as
    // an error and the handle is cleared so its destruction cancels nothing.
    if (status == DnsApi::RequestPending) {
        Log("BeginDNSBrowse.OK");
        return;
    }
    Log("BeginDNSBrowse.Error: " + std::to_string(status));
    BrowseCancel->Clear();
}

void VyrDiscoveryWin32::EndDnsBrowse()
{
    if (!BrowseCancel) return;
    // Resetting the handle is what ends a running browse; a second call finds no handle and does
    // nothing.
    BrowseCancel.reset();
    Log("EndDNSBrowse");
}

void VyrDiscoveryWin32::BeginDNSClient()
{
    try {
        DNSClient = src::mdns::MDNSClient::Create(ServiceType);
    } catch (const std::exception& failure) {
        Log(VyrFailure::Text(failure));
        DNSClient = nullptr;
    }
}

void VyrDiscoveryWin32::CurrentDomain_ProcessExit()
{
    // Every exception is swallowed so nothing escapes into the process-exit notification.
    try {
        DisposeInternal();
    } catch (...) {
    }
}

void VyrDiscoveryWin32::DisposeInternal()
{
    VyrProcessExit::Unsubscribe(ProcessExitToken);
    ProcessExitToken = 0;
    if (DNSClient) {
        DNSClient->Dispose();
        DNSClient = nullptr;
    }
    EndDnsBrowse();
    // Disposing an entry cancels its registration while that is pending; a registered source stays
    // with the platform's service.
    VyrDiscovery::DisposeInternal();
}

DnsApi::DNS_SERVICE_REGISTER_REQUEST VyrDiscoveryWin32::CreateRegisterRequest(std::string_view fullName,
                                                                              std::string_view machineName,
                                                                              int32_t port)
{
    // OwnedInstance frees the block, and any string already copied, if a later step throws.
    OwnedInstance instance(static_cast<DnsApi::DNS_SERVICE_INSTANCE*>(std::calloc(1, sizeof(DnsApi::DNS_SERVICE_INSTANCE))));
    if (!instance) throw std::bad_alloc();
    // Example: fullName "a.b" and machine "HOST" give instance "ab._vyr._tcp.local" and host
    // "HOST.local".
    instance->pszInstanceName = DnsApi::CopyString(WithoutDots(std::string(fullName)) + "." + std::string(ServiceType));
    instance->pszHostName = DnsApi::CopyString(std::string(machineName) + ".local");
    // Only the low 16 bits are kept: 70000 becomes 4464.
    instance->wPort = static_cast<uint16_t>(port & 0xFFFF);

    DnsApi::DNS_SERVICE_REGISTER_REQUEST request{};
    request.Version = DnsApi::QueryRequestVersion1;
    request.InterfaceIndex = 0;
    // Ownership passes to the returned request; an EntryWin32 frees it in DisposeInternal,
    // DeRegisterAddressManual through OwnedInstance.
    request.pServiceInstance = instance.release();
    request.pRegisterCompletionCallback = &OnComplete;
    request.pQueryContext = nullptr;
    request.hCredentials = nullptr;
    request.unicastEnabled = 0;
    return request;
}

bool VyrDiscoveryWin32::RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    std::scoped_lock lock(Lock);
    const std::shared_ptr<VyrDiscoveryEntry> found = GetEntry(address);
    if (found) {
        // A register pending deregistration just drops the deregister; a deregister in flight is
        // marked to register again when it completes; a discovered entry at this address is
        // deregistered by name and removed so registration goes ahead; any other state returns
        // false without starting.
        switch (found->State) {
        case VyrDiscoveryEntryState::RegisterPendingDeregister:
            found->State = VyrDiscoveryEntryState::RegisterPending;
            Log("Register.CancelDeRegister: " + FullPort(*address));
            return false;
        case VyrDiscoveryEntryState::DeregisterPending:
            found->State = VyrDiscoveryEntryState::DeregisterPendingReregister;
            Log("Register.Restore: " + FullPort(*address));
            return false;
        case VyrDiscoveryEntryState::Discovered:
            DeRegisterAddressManual(address);
            Log("Register.OverrideExistingEntry: " + FullPort(*address));
            RemoveEntry(address, true);
            break;
        default:
            return false;
        }
    }
    // True means a registration was attempted, even when StartRegistration then logs a failed
    // start.
    StartRegistration(address);
    return true;
}

void VyrDiscoveryWin32::StartRegistration(const std::shared_ptr<VyrAddress>& address)
{
    auto entry = std::make_shared<EntryWin32>();
    entry->Owner = this;
    entry->Address = address;
    entry->State = VyrDiscoveryEntryState::Local;
    entry->Request = CreateRegisterRequest(address->ToString(), address->MachineName, address->Port);
    // The context is the entry's own handle, which OnComplete maps back with FromIntPtr.
    entry->Request.pQueryContext = entry->ToIntPtr();
    entry->Cancel = std::make_unique<DnsApi::DnsCancelHandle>(true);

    uint32_t status = 0;
    try {
        status = DnsApi::DnsServiceRegister(&entry->Request, entry->Cancel->Get());
    } catch (...) {
        // The handle is cleared before disposal so nothing is cancelled for a start that never
        // happened; the exception then propagates.
        entry->Cancel->Clear();
        entry->Dispose();
        throw;
    }
    if (status == DnsApi::RequestPending) {
        // Added to the entries only when pending; otherwise the entry is disposed and never
        // listed.
        entry->State = VyrDiscoveryEntryState::RegisterPending;
        AddEntry(entry);
        Log("Register.Pending: " + FullPort(*address));
        return;
    }
    entry->Cancel->Clear();
    entry->Dispose();
    Log("Register.Error: " + FullPort(*address) + ": " + std::to_string(status));
}

bool VyrDiscoveryWin32::DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    // Any exception is logged and reported as false.
    try {
        std::scoped_lock lock(Lock);
        const auto entry = std::dynamic_pointer_cast<EntryWin32>(GetEntry(address));
        if (!entry) return false;
        // The pending states only flip the plan for their completion; only a Registered entry
        // calls the platform now.
        switch (entry->State) {
        case VyrDiscoveryEntryState::DeregisterPendingReregister:
            entry->State = VyrDiscoveryEntryState::DeregisterPending;
            return true;
        case VyrDiscoveryEntryState::RegisterPending:
            entry->State = VyrDiscoveryEntryState::RegisterPendingDeregister;
            return true;
        case VyrDiscoveryEntryState::Registered:
            DeRegisterAddressFromContext(*entry);
            return true;
        default:
            return false;
        }
    } catch (const std::exception& failure) {
        Log(VyrFailure::Text(failure));
        return false;
    }
}

void VyrDiscoveryWin32::DeRegisterAddressFromContext(EntryWin32& entry)
{
    entry.Request.pQueryContext = entry.ToIntPtr();
    // No cancel buffer is passed, so a deregistration cannot be cancelled.
    const uint32_t status = DnsApi::DnsServiceDeRegister(&entry.Request, nullptr);
    if (status == DnsApi::RequestPending) {
        entry.State = VyrDiscoveryEntryState::DeregisterPending;
        Log("DeRegister.Pending: " + FullPort(*entry.Address));
        return;
    }
    Log("DeRegister.Error: " + FullPort(*entry.Address) + ": " + std::to_string(status));
    // On a failed start no completion is expected, so the entry is removed at once.
    RemoveEntry(entry.Address, true);
}

void VyrDiscoveryWin32::DeRegisterAddressManual(const std::shared_ptr<VyrAddress>& address)
{
    std::scoped_lock lock(Lock);
    // A throwaway request built from the address names the instance as a registration would; it
    // has no context, so OnComplete ignores its completion, and OwnedInstance frees the instance
    // on return.
    DnsApi::DNS_SERVICE_REGISTER_REQUEST request =
        CreateRegisterRequest(address->ToString(), address->MachineName, address->Port);
    const OwnedInstance instance(request.pServiceInstance);
    if (DnsApi::DnsServiceDeRegister(&request, nullptr) == DnsApi::RequestPending)
        Log("DeRegister.Manual: " + FullPort(*address));
}

void VyrDiscoveryWin32::OnComplete(uint32_t status, void* pQueryContext, DnsApi::DNS_SERVICE_INSTANCE* instance)
{
    try {
        // Cancelled completions and ones without a context, such as manual deregistrations, are
        // ignored, as are entries in the middle of their own cancel.
        if (status != DnsApi::RequestCancelled && pQueryContext) {
            const auto entry = std::dynamic_pointer_cast<EntryWin32>(VyrDiscoveryEntry::FromIntPtr(pQueryContext));
            if (entry && !entry->Cancelling) entry->Owner->CompleteRequest(*entry, status, instance);
        }
    } catch (const std::exception& failure) {
        Log(VyrFailure::Text(failure));
    }
    // The callback owns the instance whether or not it was used, so it goes back through
    // DnsServiceFreeInstance on every path.
    if (instance) DnsApi::DnsServiceFreeInstance(instance);
}

void VyrDiscoveryWin32::CompleteRequest(EntryWin32& entry, uint32_t status, const DnsApi::DNS_SERVICE_INSTANCE* instance)
{
    std::scoped_lock lock(Lock);
    // An entry released since its handle was mapped holds nothing to complete.
    if (entry.IsDisposing()) return;
    const std::shared_ptr<VyrAddress> address = entry.Address;
    switch (entry.State) {
    case VyrDiscoveryEntryState::RegisterPending:
    case VyrDiscoveryEntryState::RegisterPendingDeregister:
        // The registration has finished, so its cancel handle is cleared and dropped; a later
        // dispose has nothing to cancel.
        if (entry.Cancel) entry.Cancel->Clear();
        entry.Cancel.reset();
        if (status != 0) {
            Log("RegisterAddress.Error: " + FullPort(*address) + ": " + std::to_string(status));
            RemoveEntry(address, true);
            return;
        }
        // A later deregistration names the instance exactly as the platform registered it.
        if (instance) {
            DnsApi::DNS_SERVICE_INSTANCE& own = *entry.Request.pServiceInstance;
            // Both copies are made before the old strings are freed, so a throwing copy leaves the
            // entry's names intact.
            char16_t* instanceName = DnsApi::CopyString(instance->pszInstanceName);
            char16_t* hostName = DnsApi::CopyString(instance->pszHostName);
            DnsApi::FreeString(own.pszInstanceName);
            DnsApi::FreeString(own.pszHostName);
            own.pszInstanceName = instanceName;
            own.pszHostName = hostName;
            own.wPort = instance->wPort;
            own.wPriority = instance->wPriority;
            own.wWeight = instance->wWeight;
            own.dwInterfaceIndex = instance->dwInterfaceIndex;
        }
        // RegisterPendingDeregister means a deregister arrived meanwhile, so it is sent now with
        // the reported names.
        if (entry.State == VyrDiscoveryEntryState::RegisterPending) {
            entry.State = VyrDiscoveryEntryState::Registered;
            Log("Register.Complete: " + FullPort(*address));
            return;
        }
        Log("Register.DeRegister: " + FullPort(*address));
        DeRegisterAddressFromContext(entry);
        return;
    case VyrDiscoveryEntryState::DeregisterPending:
    case VyrDiscoveryEntryState::DeregisterPendingReregister: {
        // Read before the entry is removed.
        const bool reregister = entry.State == VyrDiscoveryEntryState::DeregisterPendingReregister;
        if (status == 0)
            Log("DeRegister.Complete: " + FullPort(*address));
        else
            Log("DeRegister.Error: " + FullPort(*address) + ": " + std::to_string(status));
        // The entry goes whether the deregister succeeded or not; a reregister then starts a fresh
        // entry.
        RemoveEntry(address, true);
        if (reregister) RegisterAddressInternal(address);
        return;
    }
    default:
        return;
    }
}

void VyrDiscoveryWin32::OnBrowse(uint32_t, void* pQueryContext, DnsApi::DNS_RECORD* pDnsRecord)
{
    // Without a context there is no owner, yet the list still has to be freed.
    if (!pQueryContext) {
        if (pDnsRecord) DnsApi::DnsFree(pDnsRecord, DnsApi::DnsFreeRecordList);
        return;
    }
    static_cast<VyrDiscoveryWin32*>(pQueryContext)->ProcessDnsRecord(pDnsRecord);
}

void VyrDiscoveryWin32::ProcessDnsRecord(DnsApi::DNS_RECORD* pDnsRecord)
{
    bool applied = false;
    try {
        std::string name;
        uint16_t port = 0;
        int32_t ttl = 0;
        std::vector<asio::ip::address> addresses;
        // SRV sets name, port and TTL; PTR with a non-empty target sets name and TTL; A and AAAA
        // add addresses; a later record overrides an earlier name. Example: SRV
        // "Cam._vyr._tcp.local" port 5960 TTL 120 plus one A record gives "Cam", 5960, 120 and one
        // address.
        for (const DnsApi::DNS_RECORD* record = pDnsRecord; record; record = record->pNext) {
            switch (record->wType) {
            case DnsApi::TypeSRV:
                name = Cut(DnsApi::ReadString(record->pName));
                port = record->Data.SRV.wPort;
                ttl = static_cast<int32_t>(record->dwTtl);
                break;
            case DnsApi::TypePTR: {
                std::string target = DnsApi::ReadString(record->Data.PTR.pNameHost);
                if (target.empty()) break;
                name = Cut(std::move(target));
                ttl = static_cast<int32_t>(record->dwTtl);
                break;
            }
            case DnsApi::TypeA: {
                asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), record->Data.A.IpAddress, bytes.size());
                addresses.emplace_back(asio::ip::address_v4(bytes));
                break;
            }
            case DnsApi::TypeAAAA: {
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), record->Data.AAAA.Ip6Address, bytes.size());
                addresses.emplace_back(asio::ip::address_v6(bytes));
                break;
            }
            default:
                break;
            }
        }
        ApplyBrowseResult(name, port, ttl, addresses);
        applied = true;
    } catch (const std::exception& failure) {
        Log(VyrFailure::Text(failure));
    }
    // The list is freed whether or not applying it threw; expired entries are pruned only after a
    // successful apply.
    if (pDnsRecord) DnsApi::DnsFree(pDnsRecord, DnsApi::DnsFreeRecordList);
    if (applied) RemoveExpiredAddresses();
}

void VyrDiscoveryWin32::ApplyBrowseResult(const std::string& name, uint16_t port, int32_t ttl,
                                          const std::vector<asio::ip::address>& addresses)
{
    // The name is tested before its escapes are decoded; a goodbye (TTL 0) may come without a port.
    if (!VyrAddress::IsValid(name) || (port == 0 && ttl != 0)) return;
    const std::string fullName = VyrAddress::UnescapeFullName(name);

    // This machine's registration under another source name on a local source's port is stale. A
    // local source's own registration comes back without the dots of its full name, or under the
    // name the platform gave it after a conflict ("STUDIO (Cam 1) (2)"): that one is ours, neither
    // stale nor another source.
    if (const std::shared_ptr<VyrDiscoveryEntry> local = GetEntryByPort(port, false)) {
        if (IsOwnInstance(*local, name)) return;
        const std::shared_ptr<VyrAddress> received = VyrAddress::Create(fullName, port);
        // Same machine, different dotless name, on a local source's port: that name is
        // deregistered by hand.
        if (received && received->MachineName == local->Address->MachineName
            && WithoutDots(received->ToString()) != WithoutDots(local->Address->ToString())) {
            Log("DuplicatePort: " + VyrLogText::Outside(fullName) + ":" + std::to_string(port));
            DeRegisterAddressManual(received);
        }
    }

    // Example: port 0 with TTL 120 was dropped above, while port 0 with TTL 0 reaches here and
    // removes the entry by name.
    if (ttl == 0) {
        RemoveDiscoveredEntry(fullName);
        return;
    }
    const std::shared_ptr<VyrDiscoveryEntry> entry = UpdateDiscoveredEntry(fullName, port, addresses);
    // Only Discovered entries get an expiry; entries in any other state keep theirs.
    if (!entry || entry->State != VyrDiscoveryEntryState::Discovered) return;
    std::scoped_lock lock(Lock);
    // Example: TTL 120 leaves Expires at the zero time point; TTL 10 sets it ten seconds from now.
    entry->Expires = ttl >= LastingTtl ? VyrDiscoveryEntry::Clock::time_point{}
                                       : VyrDiscoveryEntry::Clock::now() + std::chrono::seconds(ttl);
}

bool VyrDiscoveryWin32::IsOwnInstance(const VyrDiscoveryEntry& local, const std::string& name)
{
    // Only Win32 entries carry a request to compare.
    const auto* own = dynamic_cast<const EntryWin32*>(&local);
    if (!own) return false;
    std::scoped_lock lock(Lock);
    // Named as requested until the registration completes, then as the platform reported it.
    const DnsApi::DNS_SERVICE_INSTANCE* instance = own->Request.pServiceInstance;
    // The stored name is cut the same way as received ones, so "ab._vyr._tcp.local" matches a
    // received "ab"; a freed instance matches nothing.
    return instance && Cut(DnsApi::ReadString(instance->pszInstanceName)) == name;
}

void VyrDiscoveryWin32::EntryWin32::DisposeInternal()
{
    {
        // A completion acts on the entry under the owner's lock: it finishes first or finds the
        // entry released.
        std::scoped_lock lock(Owner->Lock);
        VyrDiscoveryEntry::DisposeInternal();
        // Freed under the lock, which IsOwnInstance also takes, so it never reads a freed
        // instance.
        FreeInstance(Request.pServiceInstance);
        Request.pServiceInstance = nullptr;
    }
    // Runs outside the owner's lock, since the cancel may wait for a completion callback that
    // takes that lock.
    CancelRegister();
}

void VyrDiscoveryWin32::EntryWin32::CancelRegister()
{
    if (Cancelling || !Cancel) return;
    // While set, OnComplete ignores completions for this entry and a second call returns at once.
    Cancelling = true;
    // Cancels through the platform while the buffer is held, then frees it.
    Cancel.reset();
    Cancelling = false;
}

} // namespace libvyrnet::win32

#pragma once

#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryEntry.h"
#include "detail/VyrProcessExit.h"
#include "win32/DnsApi.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace libvyrnet::src::mdns {
class MDNSClient;
}

namespace libvyrnet::win32 {

// The discovery registry on Windows: browses "_vyr._tcp.local" through the platform's DNS-SD
// service for the life of the process, registers each local source, and sends the multicast DNS
// query that prompts the platform's browse. The platform completes registrations and
// deregistrations later on threads of its own, so each registration goes through pending states
// that cope with a register and a deregister of one source overlapping in time.
class VyrDiscoveryWin32 : public VyrDiscovery {
public:
    // The registry entry of one registration this back-end made.
    class EntryWin32 : public VyrDiscoveryEntry {
    public:
        // The back-end that made the entry; it outlives its entries, which it releases first.
        VyrDiscoveryWin32* Owner = nullptr;
        // The registration's cancel handle while it is pending; null once it completed or was
        // cancelled. Guarded by the owner's Lock, but for the release.
        std::unique_ptr<DnsApi::DnsCancelHandle> Cancel;
        // Set while CancelRegister runs: completions for this entry are dropped meanwhile.
        std::atomic<bool> Cancelling{false};
        // Used to register and later to deregister; its instance is native memory of this entry.
        DnsApi::DNS_SERVICE_REGISTER_REQUEST Request{};

        void CancelRegister();

    protected:
        void DisposeInternal() override;
    };

    VyrDiscoveryWin32();

    // The platform's callbacks. A register or deregister request's context is its entry's handle,
    // the browse's context this back-end.
    static void VYR_DNSAPI_CALL OnComplete(uint32_t status, void* pQueryContext,
                                           DnsApi::DNS_SERVICE_INSTANCE* instance);
    static void VYR_DNSAPI_CALL OnBrowse(uint32_t status, void* pQueryContext, DnsApi::DNS_RECORD* pDnsRecord);

    // A register request for the source, with a newly allocated instance that the caller owns.
    static DnsApi::DNS_SERVICE_REGISTER_REQUEST CreateRegisterRequest(std::string_view fullName,
                                                                      std::string_view machineName, int32_t port);

protected:
    void DisposeInternal() override;
    bool DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address) override;
    bool RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address) override;

private:
    void BeginDNSBrowse();
    void EndDnsBrowse();
    void BeginDNSClient();
    void CurrentDomain_ProcessExit();

    void StartRegistration(const std::shared_ptr<VyrAddress>& address);
    // Step of OnComplete that acts on the entry's state, under Lock.
    void CompleteRequest(EntryWin32& entry, uint32_t status, const DnsApi::DNS_SERVICE_INSTANCE* instance);
    // Callers hold Lock.
    void DeRegisterAddressFromContext(EntryWin32& entry);
    void DeRegisterAddressManual(const std::shared_ptr<VyrAddress>& address);
    void ProcessDnsRecord(DnsApi::DNS_RECORD* pDnsRecord);
    void ApplyBrowseResult(const std::string& name, uint16_t port, int32_t ttl,
                           const std::vector<asio::ip::address>& addresses);
    // Whether a received instance name (cut, escapes not decoded) is the local entry's registration.
    bool IsOwnInstance(const VyrDiscoveryEntry& local, const std::string& name);

    // Null after EndDnsBrowse.
    std::unique_ptr<DnsApi::DnsCancelHandle> BrowseCancel;
    // Null when its creation failed and after release.
    std::shared_ptr<src::mdns::MDNSClient> DNSClient;
    // Zero once unsubscribed.
    VyrProcessExit::Token ProcessExitToken = 0;
};

} // namespace libvyrnet::win32

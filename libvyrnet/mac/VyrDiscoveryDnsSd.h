#pragma once

#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryEntry.h"
#include "mac/DnsSd.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace libvyrnet::mac {

// The discovery registry on top of dns_sd: publishes each local source as a registration of its
// own and browses "_vyr._tcp", resolving every service that appears into the registry. A processing
// thread runs the browse's replies, and each resolve runs to its reply on that thread, so services
// are handled one at a time in the order of their replies.
class VyrDiscoveryDnsSd : public VyrDiscovery {
public:
    // The registry entry of one registered local source.
    class EntryDnsSd : public VyrDiscoveryEntry {
    public:
        // The registration; owned by this entry until its release, which withdraws it.
        DnsSd::DNSServiceRef ServiceRef = nullptr;

        void CancelRequest();

    protected:
        void DisposeInternal() override;
    };

    VyrDiscoveryDnsSd();

protected:
    void DisposeInternal() override;
    bool DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address) override;
    bool RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address) override;

private:
    struct ResolveContext;

    // Native reply callbacks. The browse's context is the back-end, which ends the processing
    // thread before the browse reference is released; a resolve's context is its ResolveContext.
    static void BrowseReply(DnsSd::DNSServiceRef sdRef, uint32_t flags, uint32_t interfaceIndex,
                            DnsSd::DNSServiceErrorType errorCode, const char* serviceName, const char* regtype,
                            const char* replyDomain, void* context);
    static void ResolveReply(DnsSd::DNSServiceRef sdRef, uint32_t flags, uint32_t interfaceIndex,
                             DnsSd::DNSServiceErrorType errorCode, const char* fullname, const char* hosttarget,
                             uint16_t port, uint16_t txtLen, const unsigned char* txtRecord, void* context);

    void BeginDNSBrowse();
    void EndDnsBrowse();
    void OnProcessThread();
    void OnBrowse(uint32_t flags, DnsSd::DNSServiceErrorType errorCode, const char* serviceName, const char* regtype,
                  const char* replyDomain);
    void OnResolve(ResolveContext& context, DnsSd::DNSServiceErrorType errorCode, const char* hosttarget,
                   uint16_t port);
    // Waits until the reference has a reply to process: false when browsing ends or the deadline
    // passes first.
    bool WaitForReply(DnsSd::DNSServiceRef sdRef, std::chrono::steady_clock::time_point deadline) const;

    std::thread BrowseThread;
    // Used by the processing thread alone until EndDnsBrowse has ended that thread.
    DnsSd::DNSServiceRef BrowseRef = nullptr;
    std::atomic<bool> Running{false};
};

} // namespace libvyrnet::mac

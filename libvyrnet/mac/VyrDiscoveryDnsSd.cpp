#include "mac/VyrDiscoveryDnsSd.h"

#include "VyrAddress.h"
#include "VyrFailure.h"
#include "detail/VyrLogText.h"
#include "VyrLogging.h"
#include "VyrOutsideText.h"
#include "detail/VyrUtils.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>

namespace libvyrnet::mac {

namespace {

constexpr std::string_view LogSource = "VyrDiscoveryDnsSd";
constexpr std::string_view ProcessThreadSource = "VyrDiscoveryDnsSd.ProcessThread";
constexpr std::string_view ServiceType = "_vyr._tcp";
// How often a wait for a reply looks whether browsing has ended.
constexpr auto WaitSlice = std::chrono::milliseconds(100);
// How long a resolve may take: a service that went away before it answered must not hold up the
// processing thread.
constexpr auto ResolveTimeout = std::chrono::seconds(5);

using NativeText = std::unique_ptr<char, decltype(&VyrUtils::FreeXMLIntPtr)>;
using ServiceRefOwner = std::unique_ptr<std::remove_pointer_t<DnsSd::DNSServiceRef>,
                                        decltype(&DnsSd::DNSServiceRefDeallocate)>;

NativeText CopyUTF8(std::string_view text) { return NativeText(VyrUtils::StringToPtrUTF8(text), &VyrUtils::FreeXMLIntPtr); }

void Log(std::string_view message) { VyrLogging::Write(message, LogSource); }

// Why the service refused a registration, in words for the source's user.
std::string ReasonOf(DnsSd::DNSServiceErrorType error)
{
    if (error == kDNSServiceErr_NameConflict) return std::string(VyrDiscovery::NameTakenOnNetwork);
    // What the service answers when it cannot be reached at all.
    if (error == kDNSServiceErr_Unknown) return "the DNS-SD service could not be reached (error -65537)";
    return "the DNS-SD service refused it (error " + std::to_string(error) + ")";
}

} // namespace

// What a resolve's reply needs: the back-end, the service name it resolves, and whether the reply
// has come.
struct VyrDiscoveryDnsSd::ResolveContext {
    VyrDiscoveryDnsSd* Owner;
    NativeText Name;
    bool Replied = false;
};

VyrDiscoveryDnsSd::VyrDiscoveryDnsSd() { BeginDNSBrowse(); }

void VyrDiscoveryDnsSd::BeginDNSBrowse()
{
    const NativeText type = CopyUTF8(ServiceType);
    const DnsSd::DNSServiceErrorType error =
        DnsSd::DNSServiceBrowse(&BrowseRef, 0, 0, type.get(), nullptr, &BrowseReply, this);
    if (error != 0) {
        BrowseRef = nullptr;
        Log("BeginDNSBrowse.Error: " + std::to_string(error));
        return;
    }
    Log("BeginDNSBrowse.OK");
    Running = true;
    BrowseThread = std::thread([this] { OnProcessThread(); });
}

void VyrDiscoveryDnsSd::EndDnsBrowse()
{
    Running = false;
    // The thread leaves its wait within one slice; only then may the browse reference go.
    if (BrowseThread.joinable()) BrowseThread.join();
    if (BrowseRef) {
        DnsSd::DNSServiceRefDeallocate(BrowseRef);
        BrowseRef = nullptr;
    }
    Log("EndDNSBrowse");
}

void VyrDiscoveryDnsSd::DisposeInternal()
{
    EndDnsBrowse();
    // Releases every entry, which withdraws every registration.
    VyrDiscovery::DisposeInternal();
}

void VyrDiscoveryDnsSd::OnProcessThread()
{
    try {
        while (Running && BrowseRef) {
            if (!WaitForReply(BrowseRef, std::chrono::steady_clock::time_point::max())) return;
            const DnsSd::DNSServiceErrorType error = DnsSd::DNSServiceProcessResult(BrowseRef);
            if (error != 0) {
                Log("DNSBrowse.ProcessingError: " + std::to_string(error));
                return;
            }
        }
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), ProcessThreadSource);
    }
}

bool VyrDiscoveryDnsSd::WaitForReply(DnsSd::DNSServiceRef sdRef, std::chrono::steady_clock::time_point deadline) const
{
    pollfd socket{DnsSd::DNSServiceRefSockFD(sdRef), POLLIN, 0};
    if (socket.fd < 0) throw std::runtime_error("dns_sd reference has no socket");
    while (Running) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto slice = std::min<std::chrono::steady_clock::duration>(WaitSlice, deadline - now);
        const int ready = ::poll(&socket, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
    return false;
}

void VyrDiscoveryDnsSd::BrowseReply(DnsSd::DNSServiceRef, uint32_t flags, uint32_t, DnsSd::DNSServiceErrorType errorCode,
                                    const char* serviceName, const char* regtype, const char* replyDomain, void* context)
{
    // Nothing may unwind through dns_sd's frames: a failure drops this reply alone.
    try {
        static_cast<VyrDiscoveryDnsSd*>(context)->OnBrowse(flags, errorCode, serviceName, regtype, replyDomain);
    } catch (const std::exception& failure) {
        Log(VyrFailure::Text(failure));
    }
}

void VyrDiscoveryDnsSd::OnBrowse(uint32_t flags, DnsSd::DNSServiceErrorType errorCode, const char* serviceName,
                                 const char* regtype, const char* replyDomain)
{
    if (errorCode != 0) {
        Log("OnBrowse.Error: " + std::to_string(errorCode));
        return;
    }
    if (!serviceName || !regtype || !replyDomain) return;
    const std::string name = VyrUtils::PtrToStringUTF8(serviceName);
    if ((flags & DnsSd::kDNSServiceFlagsAdd) == 0) {
        RemoveDiscoveredEntry(name);
        return;
    }

    ResolveContext context{this, CopyUTF8(name)};
    DnsSd::DNSServiceRef resolveRef = nullptr;
    if (DnsSd::DNSServiceResolve(&resolveRef, 0, 0, serviceName, regtype, replyDomain, &ResolveReply, &context) != 0) {
        return;
    }
    const ServiceRefOwner resolve(resolveRef, &DnsSd::DNSServiceRefDeallocate);
    // Some dns_sd libraries pass internal messages through the reference before its reply, so the
    // reference is processed until the reply has run, within the resolve's time limit.
    const auto deadline = std::chrono::steady_clock::now() + ResolveTimeout;
    while (!context.Replied && WaitForReply(resolveRef, deadline)) {
        if (DnsSd::DNSServiceProcessResult(resolveRef) != 0) return;
    }
}

void VyrDiscoveryDnsSd::ResolveReply(DnsSd::DNSServiceRef, uint32_t, uint32_t, DnsSd::DNSServiceErrorType errorCode,
                                     const char*, const char* hosttarget, uint16_t port, uint16_t, const unsigned char*,
                                     void* context)
{
    auto& resolve = *static_cast<ResolveContext*>(context);
    resolve.Replied = true;
    try {
        resolve.Owner->OnResolve(resolve, errorCode, hosttarget, port);
    } catch (const std::exception& failure) {
        Log(VyrFailure::Text(failure));
    }
}

void VyrDiscoveryDnsSd::OnResolve(ResolveContext& context, DnsSd::DNSServiceErrorType errorCode, const char* hosttarget,
                                  uint16_t port)
{
    const std::string name = VyrUtils::PtrToStringUTF8(context.Name.get());
    if (errorCode != 0) {
        Log("OnResolve.Error: " + std::to_string(errorCode));
        return;
    }
    const std::string host = VyrUtils::PtrToStringUTF8(hosttarget);
    if (!VyrAddress::IsValid(name)) {
        Log("InvalidAddressReceived: " + VyrLogText::Outside(name));
        return;
    }
    // A blocking lookup, outside the registry's lock; a host that does not resolve fails into the
    // caller's log line.
    UpdateDiscoveredEntry(name, ntohs(port), VyrUtils::LookUpHost(host));
}

bool VyrDiscoveryDnsSd::RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    std::scoped_lock lock(Lock);
    if (GetEntry(address)) return false;

    const std::string fullName = address->ToString();
    const NativeText name = CopyUTF8(fullName);
    const NativeText type = CopyUTF8(ServiceType);
    const uint16_t port = htons(static_cast<uint16_t>(address->Port & 0xFFFF));
    DnsSd::DNSServiceRef serviceRef = nullptr;
    const DnsSd::DNSServiceErrorType error = DnsSd::DNSServiceRegister(
        &serviceRef, 0, 0, name.get(), type.get(), nullptr, nullptr, port, 0, nullptr, nullptr, nullptr);
    auto entry = std::make_shared<EntryDnsSd>();
    entry->Address = address;
    entry->State = VyrDiscoveryEntryState::Registered;
    if (error != 0) {
        // Kept, without a registration, so that its user can be told why it is not published.
        entry->Problem = ReasonOf(error);
        AddEntry(entry);
        Log("RegisterAddress.Error: " + VyrOutsideText(fullName) + ": " + entry->Problem);
        return true;
    }
    entry->ServiceRef = serviceRef;
    AddEntry(entry);
    Log("RegisterAddress: " + VyrLogText::Outside(fullName));
    return true;
}

bool VyrDiscoveryDnsSd::DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address)
{
    std::scoped_lock lock(Lock);
    const std::shared_ptr<VyrDiscoveryEntry> entry = GetEntry(address);
    if (!entry) return false;
    // Releasing an EntryDnsSd withdraws its registration.
    RemoveEntry(entry->Address, true);
    Log("DeRegisterAddress: " + VyrLogText::Outside(address->ToString()));
    return true;
}

void VyrDiscoveryDnsSd::EntryDnsSd::CancelRequest()
{
    if (!ServiceRef) return;
    DnsSd::DNSServiceRefDeallocate(ServiceRef);
    ServiceRef = nullptr;
}

void VyrDiscoveryDnsSd::EntryDnsSd::DisposeInternal()
{
    CancelRequest();
    VyrDiscoveryEntry::DisposeInternal();
}

} // namespace libvyrnet::mac

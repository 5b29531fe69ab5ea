/*
 * Wraps each dns_sd call the back-end makes in a static member of a class that cannot be made, and
 * restates as a uint32_t enumeration the flag values it relies on. Each member passes its
 * arguments straight to the native function of the same name and returns its result unchanged. The
 * static_asserts at the end tie every restated flag to dns_sd's own value.
 */
#pragma once

#include <dns_sd.h>

#include <cstdint>

namespace libvyrnet::mac {

// The dns_sd programming interface as the discovery back-end uses it: every native function it
// calls, under dns_sd's own names, with the reply types and flag values it relies on.
class DnsSd {
public:
    // Only static members are offered, and deleting the constructor keeps any instance from being
    // made.
    DnsSd() = delete;

    using DNSServiceRef = ::DNSServiceRef;
    using DNSServiceErrorType = ::DNSServiceErrorType;
    using DNSServiceBrowseReply = ::DNSServiceBrowseReply;
    using DNSServiceResolveReply = ::DNSServiceResolveReply;
    using DNSServiceRegisterReply = ::DNSServiceRegisterReply;

    // Unscoped with a uint32_t base, so each value converts on its own to the uint32_t flags of
    // the calls and replies. The back-end tests a browse reply against kDNSServiceFlagsAdd and
    // treats a reply without it as a service that went away.
    enum DNSServiceFlags : uint32_t {
        kDNSServiceFlagsMoreComing = 0x1,
        kDNSServiceFlagsAdd = 0x2,
        kDNSServiceFlagsDefault = 0x4,
        kDNSServiceFlagsNoAutoRename = 0x8,
        kDNSServiceFlagsShared = 0x10,
        kDNSServiceFlagsUnique = 0x20,
        kDNSServiceFlagsBrowseDomains = 0x40,
        kDNSServiceFlagsRegistrationDomains = 0x80,
        kDNSServiceFlagsLongLivedQuery = 0x100,
        kDNSServiceFlagsAllowRemoteQuery = 0x200,
        kDNSServiceFlagsForceMulticast = 0x400,
        kDNSServiceFlagsReturnCNAME = 0x800,
    };

    // On a nonzero result the back-end treats the reference as not made. The reference's replies
    // run only inside DNSServiceProcessResult on that reference.
    static DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, uint32_t flags, uint32_t interfaceIndex,
                                                const char* regtype, const char* domain,
                                                DNSServiceBrowseReply callBack, void* context)
    {
        return ::DNSServiceBrowse(sdRef, flags, interfaceIndex, regtype, domain, callBack, context);
    }

    // The context is handed back to the reply as it is given. The back-end passes a ResolveContext
    // on its own stack, so it processes and releases the reference before that frame returns.
    static DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, uint32_t flags, uint32_t interfaceIndex,
                                                 const char* name, const char* regtype, const char* domain,
                                                 DNSServiceResolveReply callBack, void* context)
    {
        return ::DNSServiceResolve(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context);
    }

    // port in network byte order.
    static DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, uint32_t flags, uint32_t interfaceIndex,
                                                  const char* name, const char* regtype, const char* domain,
                                                  const char* host, uint16_t port, uint16_t txtLen,
                                                  const void* txtRecord, DNSServiceRegisterReply callBack,
                                                  void* context)
    {
        // The back-end passes no callback or context, so a registration's outcome comes from this
        // result alone.
        return ::DNSServiceRegister(sdRef, flags, interfaceIndex, name, regtype, domain, host, port, txtLen, txtRecord,
                                    callBack, context);
    }

    // Waits for the next reply of the reference and runs its callback on the calling thread.
    static DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) { return ::DNSServiceProcessResult(sdRef); }

    // The socket that becomes readable when the reference has a reply to process.
    static int DNSServiceRefSockFD(DNSServiceRef sdRef) { return ::DNSServiceRefSockFD(sdRef); }

    // Ends the operation; a registration is withdrawn.
    static void DNSServiceRefDeallocate(DNSServiceRef sdRef) { ::DNSServiceRefDeallocate(sdRef); }
};

// The flag values above are dns_sd's own.
constexpr bool SameFlag(uint32_t ours, uint32_t native) { return ours == native; }
// A restated value that differs from dns_sd's stops the build here, instead of testing the wrong
// bit at run time.
static_assert(SameFlag(DnsSd::kDNSServiceFlagsMoreComing, ::kDNSServiceFlagsMoreComing));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsAdd, ::kDNSServiceFlagsAdd));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsDefault, ::kDNSServiceFlagsDefault));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsNoAutoRename, ::kDNSServiceFlagsNoAutoRename));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsShared, ::kDNSServiceFlagsShared));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsUnique, ::kDNSServiceFlagsUnique));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsBrowseDomains, ::kDNSServiceFlagsBrowseDomains));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsRegistrationDomains, ::kDNSServiceFlagsRegistrationDomains));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsLongLivedQuery, ::kDNSServiceFlagsLongLivedQuery));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsAllowRemoteQuery, ::kDNSServiceFlagsAllowRemoteQuery));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsForceMulticast, ::kDNSServiceFlagsForceMulticast));
static_assert(SameFlag(DnsSd::kDNSServiceFlagsReturnCNAME, ::kDNSServiceFlagsReturnCNAME));

} // namespace libvyrnet::mac

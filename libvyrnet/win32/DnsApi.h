#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#define VYR_DNSAPI_CALL __stdcall
#else
#define VYR_DNSAPI_CALL
#endif

namespace libvyrnet::win32 {

// The DNS-SD functions of dnsapi.dll that the Windows discovery back-end calls, under their own
// names, with the structures they take in the platform's layouts. On Windows each function is bound
// by name on its first call; elsewhere DnsApiSubstitute answers in the platform's place.
class DnsApi {
public:
    DnsApi() = delete;

    // The platform's values under names of their own: the platform's names are macros there.
    // DNS_REQUEST_PENDING: a starting call that answers this has started its request; its callback
    // comes later.
    static constexpr uint32_t RequestPending = 9506;
    // ERROR_CANCELLED: the completion status of a cancelled request.
    static constexpr uint32_t RequestCancelled = 1223;
    // DNS_QUERY_REQUEST_VERSION1.
    static constexpr uint32_t QueryRequestVersion1 = 1;
    static constexpr uint16_t TypeA = 1;
    static constexpr uint16_t TypePTR = 12;
    static constexpr uint16_t TypeAAAA = 28;
    static constexpr uint16_t TypeSRV = 33;
    // DNS_FREE_TYPE: a record list with everything it points to.
    static constexpr int32_t DnsFreeRecordList = 1;

    struct DNS_SERVICE_INSTANCE {
        char16_t* pszInstanceName;
        char16_t* pszHostName;
        uint32_t* ip4Address;
        uint8_t* ip6Address;
        uint16_t wPort;
        uint16_t wPriority;
        uint16_t wWeight;
        uint32_t dwPropertyCount;
        char16_t** keys;
        char16_t** values;
        uint32_t dwInterfaceIndex;
    };
    using PDNS_SERVICE_INSTANCE = DNS_SERVICE_INSTANCE*;

    // One record of a browse result; only the members and data kinds the back-end reads.
    struct DNS_RECORD {
        DNS_RECORD* pNext;
        char16_t* pName;
        uint16_t wType;
        uint16_t wDataLength;
        uint32_t Flags;
        uint32_t dwTtl;
        uint32_t dwReserved;
        union {
            struct {
                uint8_t IpAddress[4];
            } A;
            struct {
                char16_t* pNameHost;
            } PTR;
            struct {
                uint8_t Ip6Address[16];
            } AAAA;
            struct {
                char16_t* pNameTarget;
                uint16_t wPriority;
                uint16_t wWeight;
                uint16_t wPort;
                uint16_t Pad;
            } SRV;
        } Data;
    };

    using DnsServiceRegisterComplete = void(VYR_DNSAPI_CALL*)(uint32_t Status, void* pQueryContext,
                                                              DNS_SERVICE_INSTANCE* pInstance);
    using DnsServiceBrowseCallback = void(VYR_DNSAPI_CALL*)(uint32_t Status, void* pQueryContext,
                                                            DNS_RECORD* pDnsRecord);

    struct DNS_SERVICE_BROWSE_REQUEST {
        uint32_t Version;
        uint32_t InterfaceIndex;
        const char16_t* QueryName;
        DnsServiceBrowseCallback pBrowseCallback;
        void* pQueryContext;
    };
    using PDNS_SERVICE_BROWSE_REQUEST = DNS_SERVICE_BROWSE_REQUEST*;

    struct DNS_SERVICE_REGISTER_REQUEST {
        uint32_t Version;
        uint32_t InterfaceIndex;
        DNS_SERVICE_INSTANCE* pServiceInstance;
        DnsServiceRegisterComplete pRegisterCompletionCallback;
        void* pQueryContext;
        void* hCredentials;
        int32_t unicastEnabled;
    };
    using PDNS_SERVICE_REGISTER_REQUEST = DNS_SERVICE_REGISTER_REQUEST*;

    // Filled by the platform when a browse or registration starts; names it for a later cancel.
    struct DNS_SERVICE_CANCEL {
        void* reserved;
    };

    // Owns the cancel buffer of one browse or registration. Destroying the handle cancels the
    // operation while the buffer is held, then frees it; Clear frees it without cancelling, for an
    // operation that did not start or has completed.
    class DnsCancelHandle {
    public:
        explicit DnsCancelHandle(bool isRegister);
        ~DnsCancelHandle();
        DnsCancelHandle(const DnsCancelHandle&) = delete;
        DnsCancelHandle& operator=(const DnsCancelHandle&) = delete;

        bool IsInvalid() const { return Buffer == nullptr; }
        void Clear();
        DNS_SERVICE_CANCEL* Get() const { return Buffer; }

        // True: the buffer belongs to a registration; false: to a browse.
        const bool IsRegister;

    private:
        bool ReleaseHandle();

        DNS_SERVICE_CANCEL* Buffer;
    };

    static uint32_t DnsServiceBrowse(DNS_SERVICE_BROWSE_REQUEST* request, DNS_SERVICE_CANCEL* cancel);
    static uint32_t DnsServiceBrowseCancel(DNS_SERVICE_CANCEL* cancel);
    static uint32_t DnsServiceRegister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel);
    static uint32_t DnsServiceRegisterCancel(DNS_SERVICE_CANCEL* cancel);
    static uint32_t DnsServiceDeRegister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel);
    static void DnsServiceFreeInstance(DNS_SERVICE_INSTANCE* instance);
    static void DnsFree(void* data, int32_t freeType);

    // Native UTF-16 texts as the structures hold them: a malloc'ed, zero-ended copy of a UTF-8
    // text (released with FreeString), and the UTF-8 text of one (empty for null).
    static char16_t* CopyString(std::string_view text);
    static char16_t* CopyString(const char16_t* text);
    static std::string ReadString(const char16_t* text);
    static void FreeString(char16_t* text);
};

} // namespace libvyrnet::win32

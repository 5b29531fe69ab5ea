/*
 * Reaches the platform's DNS-SD service functions through one set of static entry points. On
 * Windows each entry point binds its dnsapi.dll function by name on first use and hands it the
 * library's mirrored structures as the system's types, after compile-time checks prove that both
 * share sizes and member offsets; other builds forward each call to the DnsApiSubstitute instance.
 * DnsCancelHandle owns the zeroed cancel buffer of one browse or registration and cancels it on
 * destruction, while the string helpers convert between UTF-8 and the malloc'ed, zero-ended UTF-16
 * texts the structures carry.
 */
#include "win32/DnsApi.h"

#include <unicode/unistr.h>

#include <cstdlib>
#include <cstring>

#if defined(_WIN32) && !defined(VYR_DNSAPI_SUBSTITUTE)
#include <windows.h>
#include <windns.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#else
#include "win32/DnsApiSubstitute.h"
#endif

namespace libvyrnet::win32 {

// calloc leaves the buffer zeroed for the platform to fill once the operation starts; a failed
// allocation throws, so a constructed handle always holds a buffer.
DnsApi::DnsCancelHandle::DnsCancelHandle(bool isRegister)
    : IsRegister(isRegister), Buffer(static_cast<DNS_SERVICE_CANCEL*>(std::calloc(1, sizeof(DNS_SERVICE_CANCEL))))
{
    if (!Buffer) throw std::bad_alloc();
}

// Cancels only while the buffer is still held; after Clear it does nothing.
DnsApi::DnsCancelHandle::~DnsCancelHandle() { ReleaseHandle(); }

void DnsApi::DnsCancelHandle::Clear()
{
    // Frees without cancelling; the null Buffer makes IsInvalid true and the destructor a no-op.
    std::free(Buffer);
    Buffer = nullptr;
}

bool DnsApi::DnsCancelHandle::ReleaseHandle()
{
    // Nothing is left to cancel after Clear or an earlier release.
    if (!Buffer) return true;
    // The result tells nothing the owner could act on: the operation ends either way.
    try {
        // IsRegister picks the cancel matching how the buffer was started. Every exception is
        // swallowed, a failed first binding among them, so the destructor never throws.
        if (IsRegister)
            DnsServiceRegisterCancel(Buffer);
        else
            DnsServiceBrowseCancel(Buffer);
    } catch (...) {
    }
    // Freed only after the cancel returns, since the cancel reads the buffer.
    Clear();
    return true;
}

char16_t* DnsApi::CopyString(std::string_view text)
{
    // The UTF-16 length can differ from the UTF-8 size: é is 2 bytes and 1 unit, and a character
    // outside the BMP is 4 bytes and 2 units.
    const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const auto length = static_cast<size_t>(wide.length());
    // One extra unit holds the terminator written after the copy, so an empty text gives a buffer
    // with just the terminator. The caller owns it and releases it with FreeString.
    auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, wide.getBuffer(), length * sizeof(char16_t));
    copy[length] = u'\0';
    return copy;
}

char16_t* DnsApi::CopyString(const char16_t* text)
{
    // A null text stays null, so an absent native string copies as absent.
    if (!text) return nullptr;
    size_t length = 0;
    while (text[length] != u'\0') ++length;
    auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (!copy) throw std::bad_alloc();
    // length + 1 units copy the terminator along with the text.
    std::memcpy(copy, text, (length + 1) * sizeof(char16_t));
    return copy;
}

std::string DnsApi::ReadString(const char16_t* text)
{
    std::string result;
    // Reads up to the terminator and appends its UTF-8 to result; a null text leaves the string
    // empty.
    if (text) icu::UnicodeString(text).toUTF8String(result);
    return result;
}

// std::free accepts null, so a null copy may be released as well.
void DnsApi::FreeString(char16_t* text) { std::free(text); }

#if defined(_WIN32) && !defined(VYR_DNSAPI_SUBSTITUTE)

// The structures of DnsApi are written out so that the substitute can fill them off Windows; here
// the system's own header proves that they are laid out as the system reads and writes them.
#define VYR_SAME_LAYOUT(Type) \
    static_assert(sizeof(DnsApi::Type) == sizeof(::Type) && alignof(DnsApi::Type) == alignof(::Type), #Type)
// Each failed check names its structure and member in the message.
#define VYR_SAME_OFFSET(Mirror, Native, member) \
    static_assert(offsetof(DnsApi::Mirror, member) == offsetof(::Native, member), #Mirror "." #member)

// The instance and both requests reach the system through pointers, so the whole size and every
// member's place must match.
VYR_SAME_LAYOUT(DNS_SERVICE_INSTANCE);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, pszInstanceName);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, pszHostName);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, ip4Address);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, ip6Address);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, wPort);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, wPriority);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, wWeight);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, dwPropertyCount);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, keys);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, values);
VYR_SAME_OFFSET(DNS_SERVICE_INSTANCE, DNS_SERVICE_INSTANCE, dwInterfaceIndex);

VYR_SAME_LAYOUT(DNS_SERVICE_BROWSE_REQUEST);
VYR_SAME_OFFSET(DNS_SERVICE_BROWSE_REQUEST, DNS_SERVICE_BROWSE_REQUEST, Version);
VYR_SAME_OFFSET(DNS_SERVICE_BROWSE_REQUEST, DNS_SERVICE_BROWSE_REQUEST, InterfaceIndex);
VYR_SAME_OFFSET(DNS_SERVICE_BROWSE_REQUEST, DNS_SERVICE_BROWSE_REQUEST, QueryName);
VYR_SAME_OFFSET(DNS_SERVICE_BROWSE_REQUEST, DNS_SERVICE_BROWSE_REQUEST, pBrowseCallback);
VYR_SAME_OFFSET(DNS_SERVICE_BROWSE_REQUEST, DNS_SERVICE_BROWSE_REQUEST, pQueryContext);

VYR_SAME_LAYOUT(DNS_SERVICE_REGISTER_REQUEST);
VYR_SAME_OFFSET(DNS_SERVICE_REGISTER_REQUEST, DNS_SERVICE_REGISTER_REQUEST, Version);
VYR_SAME_OFFSET(DNS_SERVICE_REGISTER_REQUEST, DNS_SERVICE_REGISTER_REQUEST, InterfaceIndex);
VYR_SAME_OFFSET(DNS_SERVICE_REGISTER_REQUEST, DNS_SERVICE_REGISTER_REQUEST, pServiceInstance);
VYR_SAME_OFFSET(DNS_SERVICE_REGISTER_REQUEST, DNS_SERVICE_REGISTER_REQUEST, pRegisterCompletionCallback);
VYR_SAME_OFFSET(DNS_SERVICE_REGISTER_REQUEST, DNS_SERVICE_REGISTER_REQUEST, pQueryContext);
VYR_SAME_OFFSET(DNS_SERVICE_REGISTER_REQUEST, DNS_SERVICE_REGISTER_REQUEST, hCredentials);
VYR_SAME_OFFSET(DNS_SERVICE_REGISTER_REQUEST, DNS_SERVICE_REGISTER_REQUEST, unicastEnabled);

// The system fills the cancel buffer's one member itself, so only size and alignment are checked.
VYR_SAME_LAYOUT(DNS_SERVICE_CANCEL);

// The system allocates the records and the back-end only reads them: the members it reads must lie
// where the system puts them; the mirror leaves out the record kinds it never reads.
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, pNext);
// Checked against DNS_RECORDW, the record variant with wide strings, which matches the mirror's
// char16_t pointers.
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, pName);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, wType);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, wDataLength);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, Flags);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, dwTtl);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, dwReserved);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, Data.A.IpAddress);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, Data.PTR.pNameHost);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, Data.AAAA.Ip6Address);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, Data.SRV.pNameTarget);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, Data.SRV.wPriority);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, Data.SRV.wWeight);
VYR_SAME_OFFSET(DNS_RECORD, DNS_RECORDW, Data.SRV.wPort);
// The offsets fix where the address bytes start; these fix that the 4- and 16-byte arrays span the
// native address data.
static_assert(sizeof(DnsApi::DNS_RECORD::Data.A.IpAddress) == sizeof(::DNS_A_DATA));
static_assert(sizeof(DnsApi::DNS_RECORD::Data.AAAA.Ip6Address) == sizeof(::DNS_AAAA_DATA));

#undef VYR_SAME_OFFSET
#undef VYR_SAME_LAYOUT

// So that UTF-16 texts from CopyString reach the system unchanged.
static_assert(sizeof(char16_t) == sizeof(WCHAR));
// Each named constant must equal the system's value, or the build fails.
static_assert(DnsApi::RequestCancelled == ERROR_CANCELLED);
static_assert(DnsApi::QueryRequestVersion1 == DNS_QUERY_REQUEST_VERSION1);
static_assert(DnsApi::TypeA == DNS_TYPE_A && DnsApi::TypePTR == DNS_TYPE_PTR);
static_assert(DnsApi::TypeAAAA == DNS_TYPE_AAAA && DnsApi::TypeSRV == DNS_TYPE_SRV);
static_assert(DnsApi::DnsFreeRecordList == ::DnsFreeRecordList);

namespace {

// dnsapi.dll from the system folder only, never a file of that name beside the program. Kept once
// loaded (never freed); a load that failed is tried again on the next call.
HMODULE Library()
{
    // Threads racing on the first call each load the library; the system gives them the same
    // module, and each stores that same handle.
    static std::atomic<HMODULE> module{nullptr};
    HMODULE loaded = module.load();
    if (loaded) return loaded;
    loaded = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Nothing is stored on failure, so the next call tries the load again.
    if (!loaded) throw std::runtime_error("dnsapi.dll cannot be loaded from the system folder");
    module.store(loaded);
    return loaded;
}

// The function of that name, or an error of the call that asked for it. A failed binding is tried
// again on the next call: each binding is a function-local static, whose initialisation runs again
// after it threw.
template <typename Function>
Function Bind(const char* name)
{
    // Loads the library first if it is not yet loaded, so a missing dnsapi.dll surfaces as the
    // error of whichever function is bound first.
    const FARPROC address = ::GetProcAddress(Library(), name);
    if (!address) throw std::runtime_error(std::string("dnsapi.dll has no function ") + name);
    // Through the one function type that converts to every other without a warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

// The system's type for a mirrored structure: the same bytes, as proven above.
::PDNS_SERVICE_CANCEL Native(DnsApi::DNS_SERVICE_CANCEL* cancel) { return reinterpret_cast<::PDNS_SERVICE_CANCEL>(cancel); }

::PDNS_SERVICE_INSTANCE Native(DnsApi::DNS_SERVICE_INSTANCE* instance)
{
    return reinterpret_cast<::PDNS_SERVICE_INSTANCE>(instance);
}

::PDNS_SERVICE_BROWSE_REQUEST Native(DnsApi::DNS_SERVICE_BROWSE_REQUEST* request)
{
    return reinterpret_cast<::PDNS_SERVICE_BROWSE_REQUEST>(request);
}

::PDNS_SERVICE_REGISTER_REQUEST Native(DnsApi::DNS_SERVICE_REGISTER_REQUEST* request)
{
    return reinterpret_cast<::PDNS_SERVICE_REGISTER_REQUEST>(request);
}

} // namespace

uint32_t DnsApi::DnsServiceBrowse(DNS_SERVICE_BROWSE_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    // Bound once, on the first call, with the system's own declaration as its type, so calling
    // convention and parameters match; Native then passes the mirrored structures as the system's
    // types.
    static const auto function = Bind<decltype(&::DnsServiceBrowse)>("DnsServiceBrowse");
    return function(Native(request), Native(cancel));
}

uint32_t DnsApi::DnsServiceBrowseCancel(DNS_SERVICE_CANCEL* cancel)
{
    static const auto function = Bind<decltype(&::DnsServiceBrowseCancel)>("DnsServiceBrowseCancel");
    return function(Native(cancel));
}

uint32_t DnsApi::DnsServiceRegister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    static const auto function = Bind<decltype(&::DnsServiceRegister)>("DnsServiceRegister");
    return function(Native(request), Native(cancel));
}

uint32_t DnsApi::DnsServiceRegisterCancel(DNS_SERVICE_CANCEL* cancel)
{
    static const auto function = Bind<decltype(&::DnsServiceRegisterCancel)>("DnsServiceRegisterCancel");
    return function(Native(cancel));
}

uint32_t DnsApi::DnsServiceDeRegister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    static const auto function = Bind<decltype(&::DnsServiceDeRegister)>("DnsServiceDeRegister");
    return function(Native(request), Native(cancel));
}

void DnsApi::DnsServiceFreeInstance(DNS_SERVICE_INSTANCE* instance)
{
    static const auto function = Bind<decltype(&::DnsServiceFreeInstance)>("DnsServiceFreeInstance");
    function(Native(instance));
}

void DnsApi::DnsFree(void* data, int32_t freeType)
{
    static const auto function = Bind<decltype(&::DnsFree)>("DnsFree");
    // The DnsFreeRecordList value was checked above to equal the system's own.
    function(data, static_cast<::DNS_FREE_TYPE>(freeType));
}

#else

// Without the system library, each entry point forwards the mirrored structures as they are to the
// DnsApiSubstitute instance.
uint32_t DnsApi::DnsServiceBrowse(DNS_SERVICE_BROWSE_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    return DnsApiSubstitute::GetInstance().DnsServiceBrowse(request, cancel);
}

uint32_t DnsApi::DnsServiceBrowseCancel(DNS_SERVICE_CANCEL* cancel)
{
    return DnsApiSubstitute::GetInstance().DnsServiceBrowseCancel(cancel);
}

uint32_t DnsApi::DnsServiceRegister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    return DnsApiSubstitute::GetInstance().DnsServiceRegister(request, cancel);
}

uint32_t DnsApi::DnsServiceRegisterCancel(DNS_SERVICE_CANCEL* cancel)
{
    return DnsApiSubstitute::GetInstance().DnsServiceRegisterCancel(cancel);
}

uint32_t DnsApi::DnsServiceDeRegister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    return DnsApiSubstitute::GetInstance().DnsServiceDeRegister(request, cancel);
}

void DnsApi::DnsServiceFreeInstance(DNS_SERVICE_INSTANCE* instance)
{
    DnsApiSubstitute::GetInstance().DnsServiceFreeInstance(instance);
}

void DnsApi::DnsFree(void* data, int32_t freeType) { DnsApiSubstitute::GetInstance().DnsFree(data, freeType); }

#endif

} // namespace libvyrnet::win32

#include "win32/DnsApi.h"

#include <unicode/unistr.h>

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <stdexcept>
#else
#include "win32/DnsApiSubstitute.h"
#endif

namespace libvyrnet::win32 {

DnsApi::DnsCancelHandle::DnsCancelHandle(bool isRegister)
    : IsRegister(isRegister), Buffer(static_cast<DNS_SERVICE_CANCEL*>(std::calloc(1, sizeof(DNS_SERVICE_CANCEL))))
{
    if (!Buffer) throw std::bad_alloc();
}

DnsApi::DnsCancelHandle::~DnsCancelHandle() { ReleaseHandle(); }

void DnsApi::DnsCancelHandle::Clear()
{
    std::free(Buffer);
    Buffer = nullptr;
}

bool DnsApi::DnsCancelHandle::ReleaseHandle()
{
    if (!Buffer) return true;
    // The result tells nothing the owner could act on: the operation ends either way.
    try {
        if (IsRegister)
            DnsServiceRegisterCancel(Buffer);
        else
            DnsServiceBrowseCancel(Buffer);
    } catch (...) {
    }
    Clear();
    return true;
}

char16_t* DnsApi::CopyString(std::string_view text)
{
    const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const auto length = static_cast<size_t>(wide.length());
    auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, wide.getBuffer(), length * sizeof(char16_t));
    copy[length] = u'\0';
    return copy;
}

char16_t* DnsApi::CopyString(const char16_t* text)
{
    if (!text) return nullptr;
    size_t length = 0;
    while (text[length] != u'\0') ++length;
    auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text, (length + 1) * sizeof(char16_t));
    return copy;
}

std::string DnsApi::ReadString(const char16_t* text)
{
    std::string result;
    if (text) icu::UnicodeString(text).toUTF8String(result);
    return result;
}

void DnsApi::FreeString(char16_t* text) { std::free(text); }

#ifdef _WIN32

namespace {

HMODULE Library()
{
    static const HMODULE module = ::LoadLibraryW(L"dnsapi.dll");
    return module;
}

// The function of that name, or an error of the call that asked for it. A failed binding is tried
// again on the next call.
template <typename Function>
Function Bind(const char* name)
{
    const FARPROC address = Library() ? ::GetProcAddress(Library(), name) : nullptr;
    if (!address) throw std::runtime_error(std::string("dnsapi.dll has no function ") + name);
    return reinterpret_cast<Function>(address);
}

} // namespace

uint32_t DnsApi::DnsServiceBrowse(DNS_SERVICE_BROWSE_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    using Function = DWORD(WINAPI*)(DNS_SERVICE_BROWSE_REQUEST*, DNS_SERVICE_CANCEL*);
    static const Function function = Bind<Function>("DnsServiceBrowse");
    return function(request, cancel);
}

uint32_t DnsApi::DnsServiceBrowseCancel(DNS_SERVICE_CANCEL* cancel)
{
    using Function = DWORD(WINAPI*)(DNS_SERVICE_CANCEL*);
    static const Function function = Bind<Function>("DnsServiceBrowseCancel");
    return function(cancel);
}

uint32_t DnsApi::DnsServiceRegister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    using Function = DWORD(WINAPI*)(DNS_SERVICE_REGISTER_REQUEST*, DNS_SERVICE_CANCEL*);
    static const Function function = Bind<Function>("DnsServiceRegister");
    return function(request, cancel);
}

uint32_t DnsApi::DnsServiceRegisterCancel(DNS_SERVICE_CANCEL* cancel)
{
    using Function = DWORD(WINAPI*)(DNS_SERVICE_CANCEL*);
    static const Function function = Bind<Function>("DnsServiceRegisterCancel");
    return function(cancel);
}

uint32_t DnsApi::DnsServiceDeRegister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel)
{
    using Function = DWORD(WINAPI*)(DNS_SERVICE_REGISTER_REQUEST*, DNS_SERVICE_CANCEL*);
    static const Function function = Bind<Function>("DnsServiceDeRegister");
    return function(request, cancel);
}

void DnsApi::DnsServiceFreeInstance(DNS_SERVICE_INSTANCE* instance)
{
    using Function = VOID(WINAPI*)(DNS_SERVICE_INSTANCE*);
    static const Function function = Bind<Function>("DnsServiceFreeInstance");
    function(instance);
}

void DnsApi::DnsFree(void* data, int32_t freeType)
{
    using Function = VOID(WINAPI*)(PVOID, int);
    static const Function function = Bind<Function>("DnsFree");
    function(data, freeType);
}

#else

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

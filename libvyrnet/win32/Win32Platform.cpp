/*
 * Answers the platform's questions on Windows by calling Win32Api and converting its UTF-16
 * results to UTF-8 through ICU. Machine names come back in upper case, and the DNS host name falls
 * back to the NetBIOS name when the first is unavailable.
 */
#include "win32/Win32Platform.h"

#include "VyrCulture.h"
#include "VyrLogging.h"
#include "win32/Win32Api.h"

#include <unicode/unistr.h>

#include <stdexcept>
#include <vector>

namespace libvyrnet::win32 {

namespace {

constexpr uint32_t HostNameBufferSize = 4096;
// MAX_COMPUTERNAME_LENGTH + 1
constexpr uint32_t NetBiosBufferSize = 16;

std::string ToUtf8(const char16_t* text, uint32_t length)
{
    std::string result;
    icu::UnicodeString(text, static_cast<int32_t>(length)).toUTF8String(result);
    return result;
}

} // namespace

std::string Win32Platform::GetMachineName()
{
    std::vector<char16_t> buffer(HostNameBufferSize);
    uint32_t size = HostNameBufferSize;
    // On success, size holds the number of characters written, so only those characters are
    // converted, not the whole 4096-slot buffer.
    if (Win32Api::GetComputerNameExW(Win32Api::ComputerNamePhysicalDnsHostname, buffer.data(), &size) != 0)
        return VyrCulture::ToUpper(ToUtf8(buffer.data(), size));
    VyrLogging::Write("Unable to retrieve full hostname", "Win32Platform");
    return VyrCulture::ToUpper(GetBasicMachineName());
}

std::string Win32Platform::GetStoragePath()
{
    const std::u16string folder = Win32Api::GetProgramDataFolder();
    // An empty folder gives just "\VYR", with no drive or folder before it.
    return ToUtf8(folder.data(), static_cast<uint32_t>(folder.size())) + "\\VYR";
}

std::string Win32Platform::GetProgramFileName()
{
    const std::u16string path = Win32Api::GetModuleFileNameW();
    // With no separator, find_last_of returns npos, and npos plus one wraps to zero, so the whole
    // path is kept. An empty path also gives a start of zero and an empty name.
    const std::size_t start = path.find_last_of(u"\\/") + 1;
    return ToUtf8(path.data() + start, static_cast<uint32_t>(path.size() - start));
}

std::string Win32Platform::GetBasicMachineName()
{
    char16_t buffer[NetBiosBufferSize] = {};
    uint32_t size = NetBiosBufferSize;
    // The buffer holds 15 characters plus the terminating zero. A failure, such as a name that is
    // too long, throws instead of returning a partial name.
    if (Win32Api::GetComputerNameW(buffer, &size) == 0)
        throw std::runtime_error("The computer name is not available");
    return ToUtf8(buffer, size);
}

} // namespace libvyrnet::win32

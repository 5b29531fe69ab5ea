/*
 * Implements the Win32Api wrappers twice. On Windows each one forwards to the system call, passing
 * sizes through a DWORD and buffers as wchar_t. On other systems each one answers from a single
 * static Substitute that tests can change, and CopyName reproduces the system's contract: fill the
 * buffer, or fail and report the size needed.
 */
#include "win32/Win32Api.h"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <algorithm>
#endif

namespace libvyrnet::win32 {

#ifdef _WIN32

int Win32Api::GetComputerNameExW(int format, char16_t* buffer, uint32_t* size)
{
    // The size is read in as the buffer's capacity and written back as the count, so it passes
    // through a DWORD in both directions.
    DWORD length = *size;
    const BOOL result = ::GetComputerNameExW(static_cast<COMPUTER_NAME_FORMAT>(format),
                                             reinterpret_cast<wchar_t*>(buffer), &length);
    *size = length;
    return result;
}

int Win32Api::GetComputerNameW(char16_t* buffer, uint32_t* size)
{
    DWORD length = *size;
    const BOOL result = ::GetComputerNameW(reinterpret_cast<wchar_t*>(buffer), &length);
    *size = length;
    return result;
}

std::u16string Win32Api::GetProgramDataFolder()
{
    PWSTR path = nullptr;
    std::u16string folder;
    // The shell's buffer has to be released with CoTaskMemFree whether or not the call succeeds.
    // Because path starts as null, the unconditional free below also covers a failure that set
    // nothing.
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)))
        folder = reinterpret_cast<const char16_t*>(path);
    ::CoTaskMemFree(path);
    return folder;
}

std::u16string Win32Api::GetModuleFileNameW()
{
    // A path longer than the buffer is cut short; the buffer grows until it is not.
    for (DWORD capacity = MAX_PATH;; capacity *= 2) {
        std::u16string path(capacity, u'\0');
        const DWORD length = ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()), capacity);
        // A return of zero means the call failed, and the caller gets an empty string.
        if (length == 0)
            return {};
        // A length equal to the capacity means the path was cut. For example, a 300-character path
        // in a 260-slot buffer returns 260, so the loop tries again with 520.
        if (length < capacity) {
            path.resize(length);
            return path;
        }
    }
}

#else

namespace {

// Copies the name as the system call does: fails and reports the size needed when it does not fit.
int CopyName(const std::optional<std::u16string>& name, char16_t* buffer, uint32_t* size)
{
    if (!name)
        return 0;
    // The terminating zero needs one more slot. A 15-character name needs a size of at least 16;
    // with less, size is set to 16 and the call fails.
    if (name->size() + 1 > *size) {
        *size = static_cast<uint32_t>(name->size() + 1);
        return 0;
    }
    std::copy(name->begin(), name->end(), buffer);
    buffer[name->size()] = u'\0';
    *size = static_cast<uint32_t>(name->size());
    return 1;
}

} // namespace

int Win32Api::GetComputerNameExW(int format, char16_t* buffer, uint32_t* size)
{
    // Only the physical DNS host name format is answered; any other format fails.
    if (format != ComputerNamePhysicalDnsHostname)
        return 0;
    return CopyName(GetSubstitute().PhysicalDnsHostname, buffer, size);
}

int Win32Api::GetComputerNameW(char16_t* buffer, uint32_t* size)
{
    return CopyName(GetSubstitute().NetBiosName, buffer, size);
}

std::u16string Win32Api::GetProgramDataFolder()
{
    return GetSubstitute().ProgramData;
}

std::u16string Win32Api::GetModuleFileNameW()
{
    return GetSubstitute().ModuleFileName;
}

Win32Api::Substitute& Win32Api::GetSubstitute()
{
    // Built once on first use. Both names start absent, so the name calls fail until a test sets
    // them.
    static Substitute substitute{std::nullopt, std::nullopt, u"C:\\ProgramData", u"C:\\Programs\\Lattix.exe"};
    return substitute;
}

#endif

} // namespace libvyrnet::win32

#include "VyrPlatform.h"

#include "VyrCulture.h"
#include "VyrLogging.h"
#include "detail/VyrUtils.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace libvyrnet {

namespace {

constexpr std::size_t HostNameBufferSize = 4096;

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

VyrPlatformKind DetectCurrentKind()
{
#ifdef _WIN32
    return VyrPlatformKind::Windows;
#else
    std::error_code error;
    const bool terminalApp = std::filesystem::is_directory("/System/Applications/Utilities/Terminal.app", error);
    // The personal documents folder as the runtime reports it off Windows: the home folder.
    return VyrPlatform::DetectKind(Environment("HOME"), terminalApp);
#endif
}


} // namespace

VyrPlatformKind VyrPlatform::Kind()
{
    static const VyrPlatformKind kind = DetectCurrentKind();
    return kind;
}

VyrPlatformKind VyrPlatform::DetectKind(std::string_view documentsFolder, bool terminalAppExists)
{
    if (documentsFolder.find("/Containers/Data/Application/") != std::string_view::npos)
        return VyrPlatformKind::iOS;
    if (terminalAppExists)
        return VyrPlatformKind::MacOS;
    return VyrPlatformKind::Linux;
}

VyrPlatform& VyrPlatform::GetInstance()
{
    // A function-local static is created once even when several threads ask at the same time; it
    // is never destroyed, so it outlives every thread that may still use it as the process ends.
    static VyrPlatform& instance = *CreateForKind(Kind()).release();
    return instance;
}

std::string VyrPlatform::GetMachineName()
{
    return VyrCulture::ToUpper(GetBasicMachineName());
}

std::string VyrPlatform::GetStoragePath()
{
    std::string path = GetStoragePathOverride();
    if (!path.empty())
        return path;
    // The per-user local application data folder as the runtime reports it off Windows.
    std::string folder = Environment("XDG_DATA_HOME");
    if (folder.empty())
        folder = Environment("HOME") + "/.local/share";
    return folder + "/VYR";
}

// On Windows the system's own call answers; it is defined with the platform choice in win32/.
#ifndef _WIN32
std::string VyrPlatform::GetBasicMachineName()
{
    struct utsname names {};
    if (::uname(&names) != 0)
        throw std::system_error(errno, std::generic_category(), "The machine name is not available");
    std::string name = VyrUtils::PtrToStringUTF8(names.nodename);
    if (name.empty())
        throw std::runtime_error("The machine name is not available");
    return name;
}
#endif

std::string VyrPlatform::GetProgramFileName()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.filename().string();
}

std::string VyrPlatform::GetStoragePathOverride()
{
    return Environment("VYR_STORAGE_PATH");
}

std::string VyrPlatform::GetHostNameOrBasicName(const std::function<int(char*, std::size_t)>& gethostname,
                                                std::string_view source)
{
    // One byte more than the call may fill, so the text always ends in a zero byte.
    std::vector<char> buffer(HostNameBufferSize + 1, '\0');
    if (gethostname(buffer.data(), HostNameBufferSize) == 0) {
        const std::string name = VyrUtils::PtrToStringUTF8(buffer.data());
        if (!name.empty())
            return VyrCulture::ToUpper(name);
    }
    VyrLogging::Write("Unable to retrieve full hostname", source);
    return VyrCulture::ToUpper(GetBasicMachineName());
}

} // namespace libvyrnet

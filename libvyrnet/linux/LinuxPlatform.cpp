#include "linux/LinuxPlatform.h"

#include <unistd.h>

#include <cstdlib>

namespace libvyrnet::linux {

std::string LinuxPlatform::GetMachineName()
{
    return GetHostNameOrBasicName([this](char* buffer, std::size_t length) { return gethostname(buffer, length); },
                                  "LinuxPlatform");
}

std::string LinuxPlatform::GetStoragePath()
{
    std::string path = GetStoragePathOverride();
    if (!path.empty())
        return path;
    const char* home = std::getenv("HOME");
    return std::string(home == nullptr ? "" : home) + "/.VYR";
}

int LinuxPlatform::gethostname(char* buffer, std::size_t length)
{
    return ::gethostname(buffer, length);
}

} // namespace libvyrnet::linux

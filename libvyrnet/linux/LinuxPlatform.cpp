/*
 * Gives the Linux machine name and storage folder. The host name comes through the virtual
 * gethostname hook, so a test subclass can replace it, and the storage path falls back from the
 * override to HOME and then to the user database.
 */
#include "linux/LinuxPlatform.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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
    if (home != nullptr && *home != '\0')
        return std::string(home) + "/.VYR";
    return UserDatabaseHome() + "/.VYR";
}

std::string LinuxPlatform::UserDatabaseHome()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no size, and 4096 bytes are used to start.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    struct passwd record {};
    struct passwd* found = nullptr;
    int error = 0;
    // ERANGE means the buffer is too small, so it doubles: starting from 4096, eight doublings
    // reach 1 MiB and the tries stop there.
    while ((error = getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // With no user record, "" is returned and the caller's path becomes "/.VYR".
    if (error != 0 || found == nullptr || found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

int LinuxPlatform::gethostname(char* buffer, std::size_t length)
{
    return ::gethostname(buffer, length);
}

} // namespace libvyrnet::linux

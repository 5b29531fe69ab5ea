/*
 * Gives macOS and iOS their machine name and storage folder. The folder is the override when one
 * is set, else the user database's home folder, else $HOME, each with ".VYR" added. Each system
 * call goes through a virtual member that a test can replace.
 */
#include "mac/MacPlatform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace libvyrnet::mac {

namespace {

// Adds a separator only where the folder does not already end with one, so "/" gives "/.VYR".
std::string JoinStorageFolder(std::string folder)
{
    // An empty folder gets no separator, so "" gives ".VYR", a path relative to the working
    // folder.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder + ".VYR";
}

} // namespace

std::string MacPlatform::GetMachineName()
{
    return GetHostNameOrBasicName([this](char* buffer, std::size_t length) { return gethostname(buffer, length); },
                                  "MacPlatform");
}

std::string MacPlatform::GetStoragePath()
{
    std::string path = GetStoragePathOverride();
    if (!path.empty())
        return path;
    const std::optional<std::string> realHome = GetRealUserHome();
    // An empty home field counts as none, so $HOME is tried next.
    if (realHome && !realHome->empty())
        return JoinStorageFolder(*realHome);
    const char* home = std::getenv("HOME");
    return JoinStorageFolder(home == nullptr ? "" : home);
}

std::optional<std::string> MacPlatform::GetRealUserHome()
{
    try {
        // A later lookup may overwrite getpwuid's record, so the home field is copied out at once.
        const struct passwd* record = getpwuid(getuid());
        if (record == nullptr || record->pw_dir == nullptr)
            return std::nullopt;
        return std::string(record->pw_dir);
    } catch (...) {
        return std::nullopt;
    }
}

int MacPlatform::gethostname(char* buffer, std::size_t length)
{
    return ::gethostname(buffer, length);
}

uid_t MacPlatform::getuid()
{
    return ::getuid();
}

struct passwd* MacPlatform::getpwuid(uid_t user)
{
    return ::getpwuid(user);
}

} // namespace libvyrnet::mac

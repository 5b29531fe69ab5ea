#pragma once

#include "VyrPlatform.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>

struct passwd;

namespace libvyrnet::mac {

// Serves macOS and iOS.
class MacPlatform : public VyrPlatform {
public:
    std::string GetMachineName() override;
    // VYR_STORAGE_PATH, else the user database's home folder + ".VYR", else $HOME + ".VYR".
    std::string GetStoragePath() override;

    // The home folder that the user database records for the real user; none when there is no
    // record, no home field or the lookup fails.
    std::optional<std::string> GetRealUserHome();

protected:
    // The C library's functions; virtual so that tests can stand in for the system.
    virtual int gethostname(char* buffer, std::size_t length);
    virtual uid_t getuid();
    virtual struct passwd* getpwuid(uid_t user);
};

} // namespace libvyrnet::mac

#pragma once

#include "VyrPlatform.h"

#include <cstddef>
#include <string>

namespace libvyrnet::linux {

class LinuxPlatform : public VyrPlatform {
public:
    std::string GetMachineName() override;
    // VYR_STORAGE_PATH, else $HOME/.VYR; without HOME, the user's home folder from the user database.
    std::string GetStoragePath() override;

protected:
    // The C library's gethostname; virtual so that tests can stand in for the system.
    virtual int gethostname(char* buffer, std::size_t length);

private:
    // The home folder the user database gives the process's user; "" when it gives none.
    static std::string UserDatabaseHome();
};

} // namespace libvyrnet::linux

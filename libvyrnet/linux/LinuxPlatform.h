#pragma once

#include "VyrPlatform.h"

#include <cstddef>

namespace libvyrnet::linux {

class LinuxPlatform : public VyrPlatform {
public:
    std::string GetMachineName() override;
    // VYR_STORAGE_PATH, else $HOME/.VYR.
    std::string GetStoragePath() override;

protected:
    // The C library's gethostname; virtual so that tests can stand in for the system.
    virtual int gethostname(char* buffer, std::size_t length);
};

} // namespace libvyrnet::linux

#pragma once

#include "VyrPlatform.h"

namespace libvyrnet::win32 {

class Win32Platform : public VyrPlatform {
public:
    // The physical DNS host name, or the NetBIOS name when that is not available.
    std::string GetMachineName() override;
    // ProgramData\VYR, whatever the environment says.
    std::string GetStoragePath() override;
    // The main module's file name, with its extension.
    std::string GetProgramFileName() override;

    // The NetBIOS computer name; throws when the system gives none.
    static std::string GetBasicMachineName();
};

} // namespace libvyrnet::win32

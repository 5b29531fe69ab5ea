#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace libvyrnet::win32 {

// The kernel32 and shell32 functions that Win32Platform binds. On Windows they call the system;
// elsewhere a substitute answers from values that tests set, so the logic above it runs anywhere.
class Win32Api {
public:
    Win32Api() = delete;

    // COMPUTER_NAME_FORMAT value.
    static constexpr int ComputerNamePhysicalDnsHostname = 5;

    // Non-zero on success; size is the buffer's capacity in characters on the way in and the
    // characters written (without the terminating zero) on the way out.
    static int GetComputerNameExW(int format, char16_t* buffer, uint32_t* size);
    static int GetComputerNameW(char16_t* buffer, uint32_t* size);

    // The known folder ProgramData; empty when the system gives none.
    static std::u16string GetProgramDataFolder();
    // The path of the process's main module; empty when the system gives none.
    static std::u16string GetModuleFileNameW();

#ifndef _WIN32
    // What the substitute answers; an absent name makes its call fail.
    struct Substitute {
        std::optional<std::u16string> PhysicalDnsHostname;
        std::optional<std::u16string> NetBiosName;
        std::u16string ProgramData;
        std::u16string ModuleFileName;
    };
    static Substitute& GetSubstitute();
#endif
};

} // namespace libvyrnet::win32

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace libvyrnet {

enum class VyrPlatformKind : int32_t {
    Unknown = 0,
    Windows = 1,
    MacOS = 2,
    Linux = 3,
    iOS = 4,
};

// What the rest of the library asks of the platform: the machine name and the storage folder.
// The kind is settled once per process and chooses the subclass that GetInstance creates.
class VyrPlatform {
public:
    VyrPlatform() = default;
    VyrPlatform(const VyrPlatform&) = delete;
    VyrPlatform& operator=(const VyrPlatform&) = delete;
    virtual ~VyrPlatform() = default;

    // Created on first use and never destroyed.
    static VyrPlatform& GetInstance();
    static VyrPlatformKind Kind();

    // The iOS test comes first: an app container's documents folder; then the macOS terminal.
    static VyrPlatformKind DetectKind(std::string_view documentsFolder, bool terminalAppExists);

    // Upper-cased in the current culture; asks the system on every call.
    virtual std::string GetMachineName();
    // Not created here; reads the environment on every call.
    virtual std::string GetStoragePath();
    // The running program's file name ("Lattix", "Lattix.exe"); empty when the system does not say.
    virtual std::string GetProgramFileName();

protected:
    // The simplest computer name the system gives; throws when there is none.
    static std::string GetBasicMachineName();

    // VYR_STORAGE_PATH when set and not empty, unchanged.
    static std::string GetStoragePathOverride();

    // The host name from a gethostname-style call, upper-cased; when the call fails or gives an
    // empty text, logs that under the source tag and falls back to the basic machine name.
    static std::string GetHostNameOrBasicName(const std::function<int(char*, std::size_t)>& gethostname,
                                              std::string_view source);

private:
    // The class for the kind; defined in the one platform-choice file the build takes
    // (linux/, mac/ or win32/), so that this class knows none of its subclasses.
    static std::unique_ptr<VyrPlatform> CreateForKind(VyrPlatformKind kind);
};

} // namespace libvyrnet

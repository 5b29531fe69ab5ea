// Feeds arbitrary bytes to the settings loader as a file's content, then saves what it read and
// loads the saved file again: whatever the loader accepts must survive a save unchanged.
#include "VyrLogging.h"
#include "VyrSettings.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

std::filesystem::path Folder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Memory-backed where there is one: every run saves a file.
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                           : std::filesystem::temp_directory_path();
    Folder = base / ("vyr-settings-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(Folder);
    setenv("VYR_STORAGE_PATH", Folder.c_str(), 1);
    // Most inputs are refused and logged; the log itself is not under test here.
    libvyrnet::VyrLogging::SetFilename("");
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = (Folder / "settings.xml").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

    const char* keys[] = {"DiscoveryServer", "NetworkPortStart", "NetworkPortEnd", "A"};
    libvyrnet::VyrSettings loaded(path);
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = loaded.GetString(keys[i], "absent");
        loaded.GetInteger(keys[i], 0);
    }
    try {
        loaded.SetString("NetworkPortEnd", values[0] == "absent" ? "6600" : values[0]);
    } catch (const std::invalid_argument&) {
        // A loaded value may hold a character given as a reference that a new value may not.
    }
    values[2] = loaded.GetString("NetworkPortEnd", "absent");
    loaded.Save();

    libvyrnet::VyrSettings reread(path);
    for (int i = 0; i < 4; ++i) {
        if (reread.GetString(keys[i], "absent") != values[i]) std::abort();
    }
    return 0;
}

#include "TemporaryFolder.h"

#include <random>
#include <stdexcept>
#include <string>

namespace vyrtest {

std::filesystem::path MakeTemporaryFolder(std::string_view prefix)
{
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder = base / (std::string(prefix) + std::to_string(random()));
        // create_directory is false when the name exists already: another one is tried.
        if (std::filesystem::create_directory(folder)) return folder;
    }
    throw std::runtime_error("no temporary folder could be created");
}

} // namespace vyrtest

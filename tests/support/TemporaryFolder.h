#pragma once

#include <filesystem>
#include <string_view>

namespace vyrtest {

// Creates a new, empty folder of a unique name in the system's temporary folder; the caller removes
// it.
std::filesystem::path MakeTemporaryFolder(std::string_view prefix);

} // namespace vyrtest

#pragma once

#include <filesystem>
#include <string_view>

namespace vyrtest {

// Creates a new, empty folder of a unique name in the system's temporary folder; the caller removes
// it. In the child process that runs a test again on Windows (RunInForkedChild) the first calls give
// the folders the parent made, in the same order.
std::filesystem::path MakeTemporaryFolder(std::string_view prefix);

} // namespace vyrtest

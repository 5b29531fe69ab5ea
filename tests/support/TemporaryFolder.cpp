#include "TemporaryFolder.h"

#include "Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vyrtest {
namespace {

#ifdef _WIN32
// On Windows a child process (see RunInForkedChild) runs its test again from the start; it must
// get the folders its parent made, not new ones. The parent keeps them in this variable, which the
// child inherits: the test's full name on the first line, then one folder a line.
constexpr const char* FoldersVariable = "VYR_TEST_FOLDERS";

std::string RunningTestName()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string();
}

bool InChildOfDeathTest()
{
    return !GTEST_FLAG_GET(internal_run_death_test).empty();
}

// The folder the parent made as its index-th of the running test, if it did.
std::optional<std::filesystem::path> ParentsFolder(std::size_t index)
{
    const char* text = std::getenv(FoldersVariable);
    if (!text)
        return std::nullopt;
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != RunningTestName())
        return std::nullopt;
    for (std::size_t i = 0; std::getline(lines, line); ++i) {
        if (i == index)
            return std::filesystem::path(std::u8string(line.begin(), line.end()));
    }
    return std::nullopt;
}

void Remember(const std::filesystem::path& folder)
{
    const std::string test = RunningTestName();
    const char* text = std::getenv(FoldersVariable);
    std::string list = text ? text : "";
    if (list.substr(0, list.find('\n')) != test)
        list = test;
    const std::u8string text8 = folder.u8string();
    list += "\n" + std::string(text8.begin(), text8.end());
    SetEnvironment(FoldersVariable, list.c_str());
}

#endif

} // namespace

std::filesystem::path MakeTemporaryFolder(std::string_view prefix)
{
#ifdef _WIN32
    if (InChildOfDeathTest()) {
        static std::size_t made = 0;
        if (auto folder = ParentsFolder(made++))
            return *folder;
    }
#endif
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder = base / (std::string(prefix) + std::to_string(random()));
        // create_directory is false when the name exists already: another one is tried.
        if (std::filesystem::create_directory(folder)) {
#ifdef _WIN32
            Remember(folder);
#endif
            return folder;
        }
    }
    throw std::runtime_error("no temporary folder could be created");
}

} // namespace vyrtest

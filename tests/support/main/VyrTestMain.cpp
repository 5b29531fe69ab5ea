// The main of every library test program: the library ends in order before the program returns,
// as it does in the programs that use it.
#include "VyrLibrary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

// The child that a death test starts again for itself never returns through here, so it has no
// use for this main's library, and its test may make the process's one library itself.
bool IsDeathTestChild(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<libvyrnet::VyrLibrary> library;
    if (!IsDeathTestChild(argc, argv)) library.emplace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

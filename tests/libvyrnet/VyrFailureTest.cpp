/*
 * Checks that VyrFailure::Text renders a caught exception as its type name, a colon and its
 * message, then a line starting "   at " that names the calling function, file and line. One case
 * throws a local type from a helper that records where Text is called. The other passes a standard
 * filesystem error, whose kind must keep its library name.
 */
#include "VyrFailure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

using libvyrnet::VyrFailure;

namespace {

struct StudioOffline : std::runtime_error {
    StudioOffline() : std::runtime_error("studio 7 is offline") {}
};

std::string CaughtHere(int& line)
{
    try {
        throw StudioOffline();
    } catch (const std::exception& failure) {
        // __LINE__ + 1 is the line of the Text call below, which the test expects at the end of
        // the text, so these two lines must stay next to each other.
        line = __LINE__ + 1;
        return VyrFailure::Text(failure);
    }
}

} // namespace

TEST(VyrFailureTest, TextNamesKindMessageAndPlace)
{
    int line = 0;
    const std::string text = CaughtHere(line);
    EXPECT_TRUE(text.starts_with("(anonymous namespace)::StudioOffline: studio 7 is offline\n   at ")) << text;
    EXPECT_NE(text.find("CaughtHere"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("VyrFailureTest.cpp:" + std::to_string(line))) << text;
}

TEST(VyrFailureTest, LibraryFailuresKeepTheirOwnKind)
{
    const std::filesystem::filesystem_error failure("cannot create", "/srv/vyr", std::make_error_code(std::errc::permission_denied));
    const std::string text = VyrFailure::Text(failure);
    // libstdc++ puts filesystem_error in an inline __cxx11 namespace under its dual ABI and other
    // libraries do not, so either spelling passes.
    EXPECT_TRUE(text.starts_with("std::filesystem::__cxx11::filesystem_error: ")
                || text.starts_with("std::filesystem::filesystem_error: ")) << text;
    EXPECT_NE(text.find("/srv/vyr"), std::string::npos) << text;
}

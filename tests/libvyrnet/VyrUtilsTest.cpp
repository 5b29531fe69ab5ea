/*
 * Tests VyrUtils' UTF-8 conversion between std::string and native memory, its IPv4 test on
 * addresses, and hostname resolution. Native text from StringToPtrUTF8 is owned by a unique_ptr
 * whose deleter calls FreeXMLIntPtr. Malformed input is expected to come out with replacement
 * characters in both directions. Resolution returns an optional list of addresses that is empty on
 * failure, and the failure is logged.
 */
#include "detail/VyrUtils.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

using libvyrnet::VyrUtils;

namespace {

// The deleter that lets unique_ptr release native text through FreeXMLIntPtr.
struct NativeText {
    void operator()(char* pointer) const { VyrUtils::FreeXMLIntPtr(pointer); }
};

TEST(VyrUtils, Utf8TextRoundTripsThroughNativeMemory)
{
    const std::string text = "STUDIO (Caf\xC3\xA9 \xF0\x9F\x98\x80)";
    const std::unique_ptr<char, NativeText> native(VyrUtils::StringToPtrUTF8(text));
    // The native copy has the same length as the input, so valid text gains or loses no bytes on
    // the way.
    EXPECT_EQ(std::strlen(native.get()), text.size());
    EXPECT_EQ(VyrUtils::PtrToStringUTF8(native.get()), text);
}

TEST(VyrUtils, MalformedSequencesBecomeReplacementCharacters)
{
    const std::string lone = "a\xED\xA0\x80" "b\xFF";
    // The first malformed run becomes three replacement sequences, one per byte, and the trailing
    // bad byte becomes one more.
    const std::string expected = "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD";
    const std::unique_ptr<char, NativeText> native(VyrUtils::StringToPtrUTF8(lone));
    EXPECT_EQ(std::string(native.get()), expected);
    EXPECT_EQ(VyrUtils::PtrToStringUTF8(lone.c_str()), expected);
}

TEST(VyrUtils, EmptyTextAndNullPointers)
{
    const std::unique_ptr<char, NativeText> native(VyrUtils::StringToPtrUTF8(""));
    EXPECT_EQ(native.get()[0], '\0');
    // A null pointer reads as an empty string, and freeing null is accepted.
    EXPECT_EQ(VyrUtils::PtrToStringUTF8(nullptr), "");
    VyrUtils::FreeXMLIntPtr(nullptr);
}

TEST(VyrUtils, IsIPv4)
{
    EXPECT_TRUE(VyrUtils::IsIPv4(asio::ip::make_address("10.0.0.1")));
    // The IPv4-mapped IPv6 form counts as IPv4. The other IPv6 forms below do not, even where they
    // embed the same four bytes.
    EXPECT_TRUE(VyrUtils::IsIPv4(asio::ip::make_address("::ffff:10.0.0.1")));
    EXPECT_FALSE(VyrUtils::IsIPv4(asio::ip::make_address("::10.0.0.1")));
    EXPECT_FALSE(VyrUtils::IsIPv4(asio::ip::make_address("::fffe:a00:1")));
    EXPECT_FALSE(VyrUtils::IsIPv4(asio::ip::make_address("2001:db8::1")));
}

TEST(VyrUtils, ResolveHostnameGivesAnAddressLiteralItself)
{
    for (const char* literal : {"127.0.0.1", "::1", "::ffff:10.0.0.1"}) {
        const auto addresses = VyrUtils::ResolveHostname(literal);
        ASSERT_TRUE(addresses.has_value()) << literal;
        // An address literal comes back as a one-element list equal to the parsed literal, with
        // the mapped form kept as given.
        EXPECT_EQ(*addresses, std::vector<asio::ip::address>{asio::ip::make_address(literal)});
    }
}

TEST(VyrUtils, ResolveHostnameLooksUpNames)
{
    const auto addresses = VyrUtils::ResolveHostname("localhost");
    ASSERT_TRUE(addresses.has_value());
    EXPECT_NE(std::find(addresses->begin(), addresses->end(), asio::ip::make_address("127.0.0.1")), addresses->end());
}

TEST(VyrUtils, ResolveHostnameFailureIsLoggedAndGivesNoResult)
{
    const vyrtest::LogCapture log;
    // An empty name yields no result and logs a line under the VyrUtils.ResolveHostname tag.
    EXPECT_FALSE(VyrUtils::ResolveHostname("").has_value());
    EXPECT_TRUE(log.WaitForText(",[VyrUtils.ResolveHostname],")) << log.Text();
}

} // namespace

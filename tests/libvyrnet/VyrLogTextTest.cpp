/*
 * Tests VyrLogText::Outside, which prepares text that comes from outside the library for a log
 * line. Printable text and valid UTF-8 pass through unchanged. Control characters, backslashes,
 * line and paragraph separators, direction controls and bytes that are not valid UTF-8 are
 * escaped. Text is cut after MaxCharacters characters, followed by a count of the bytes dropped.
 */
#include "detail/VyrLogText.h"

#include <gtest/gtest.h>

#include <string>

using libvyrnet::VyrLogText;

namespace {

TEST(VyrLogText, PlainTextStaysAsItIs)
{
    // The empty string, markup-like punctuation and valid multi-byte sequences all pass through
    // unchanged.
    for (const std::string text : {"", "HOST (Cam 1):6400", "<VyrQuality Quality=\"High\" />", "caf\xC3\xA9 \xF0\x9F\x8E\xA5"})
        EXPECT_EQ(VyrLogText::Outside(text), text);
}

TEST(VyrLogText, ControlCharactersAndBrokenUtf8AreEscaped)
{
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0bel\x07" "del\x7F", 12), "nul\\x00bel\\x07del\\x7F"},
        {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 ls\\u2028 ps\\u2029"},
        {"bad\xC3 \xFF\xFE end", "bad\\xC3 \\xFF\\xFE end"},
        // Bidirectional controls, marks included, and the byte-order mark would show the line in
        // another order.
        {"a\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xEF\xBB\xBF b\xE2\x80\x8F",
         "a\\u202A\\u202E\\u2066\\u2069\\uFEFF b\\u200F"},
        {"\xD8\x9C" "1\xE2\x80\x8E" "2", "\\u061C1\\u200E2"},
    };
    for (const Case& c : cases) EXPECT_EQ(VyrLogText::Outside(c.text), c.logged) << c.logged;
}

TEST(VyrLogText, LongTextKeepsItsFirstCharactersAndCountsTheRest)
{
    const std::string exact(VyrLogText::MaxCharacters, 'a');
    EXPECT_EQ(VyrLogText::Outside(exact), exact);

    // Two characters past the limit: the kept part is exact, and the suffix counts the 2 bytes
    // dropped.
    EXPECT_EQ(VyrLogText::Outside(exact + "bc"), exact + " ... (2 more bytes)");

    // Characters, not bytes: 256 two-byte characters are all kept, the bytes after them counted.
    std::string wide;
    for (std::size_t i = 0; i < VyrLogText::MaxCharacters; ++i) wide += "\xC3\xA9";
    // The newline falls after the cut, so it is counted rather than escaped, giving 1 + 2^20
    // dropped bytes.
    EXPECT_EQ(VyrLogText::Outside(wide + "\n" + std::string(1 << 20, 'x')),
              wide + " ... (" + std::to_string((1 << 20) + 1) + " more bytes)");
}

} // namespace

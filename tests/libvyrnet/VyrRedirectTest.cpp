// test-labels: threaded
#include "VyrRedirect.h"

#include "LogCapture.h"
#include "VyrReceive.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace libvyrnet;

namespace {

// ToXML escapes the markup characters and writes tab, line feed and carriage return as character
// references, so a reader of the attribute keeps them instead of turning them into blanks. An
// absent address and an empty one give the same document.
TEST(VyrRedirect, ToXmlWritesTheExactDocument)
{
    EXPECT_EQ(VyrRedirect::ToXML("STUDIO-PC (Matrix 1)"), R"x(<VyrRedirect NewAddress="STUDIO-PC (Matrix 1)" />)x");
    EXPECT_EQ(VyrRedirect::ToXML(std::nullopt), R"x(<VyrRedirect NewAddress="" />)x");
    EXPECT_EQ(VyrRedirect::ToXML(""), R"x(<VyrRedirect NewAddress="" />)x");
    EXPECT_EQ(VyrRedirect::ToXML("R&D \"<1>\"\ttab'\n\r"),
              "<VyrRedirect NewAddress=\"R&amp;D &quot;&lt;1&gt;&quot;&#x9;tab'&#xA;&#xD;\" />");
    // Valid multibyte text is written through unchanged, not as references.
    EXPECT_EQ(VyrRedirect::ToXML("\xF0\x9F\x8E\xA5 (\xC3\xA9)"), "<VyrRedirect NewAddress=\"\xF0\x9F\x8E\xA5 (\xC3\xA9)\" />");
    // Not valid UTF-8, or characters no XML text can hold, written or as references.
    for (const std::string& bad : {std::string("\xED\xA0\x80"), std::string("a\0b", 3), std::string("x\x1F"), std::string("\xEF\xBF\xBE")})
        EXPECT_THROW(VyrRedirect::ToXML(bad), std::invalid_argument);
}

TEST(VyrRedirect, FromXmlReadsBackWhatToXmlWrote)
{
    // Each address comes back byte for byte, including line breaks and tabs at either end.
    for (const std::string address : {"", "HOST (Cam 1)", "A&B <\"x\"> '\xC3\xA9'", "line\nbreak\rx", "VM\t(tab)\t"})
        EXPECT_EQ(VyrRedirect::FromXML(VyrRedirect::ToXML(address)), address);
}

// Only the root's NewAddress attribute is read, whatever the root is called or holds. The name
// must match in case, and a missing attribute gives nullopt where an empty one gives "".
TEST(VyrRedirect, FromXmlTakesNewAddressOfAnyRoot)
{
    EXPECT_EQ(VyrRedirect::FromXML(R"x(<Other NewAddress="X (Y)"><child/></Other>)x"), "X (Y)");
    EXPECT_EQ(VyrRedirect::FromXML(R"x(<VyrRedirect NewAddress="" />)x"), "");
    EXPECT_EQ(VyrRedirect::FromXML("<VyrRedirect />"), std::nullopt);
    EXPECT_EQ(VyrRedirect::FromXML(R"x(<VyrRedirect newaddress="X" />)x"), std::nullopt);
}

TEST(VyrRedirect, FromXmlOfBadTextIsAbsentAndLoggedOnce)
{
    vyrtest::LogCapture log;
    // A repeated attribute makes the text invalid XML. It must give nullopt and exactly one log
    // line quoting the text in full.
    const std::string bad = R"(<VyrRedirect NewAddress="a" NewAddress="b" />)";
    EXPECT_EQ(VyrRedirect::FromXML(bad), std::nullopt);
    EXPECT_EQ(VyrRedirect::FromXML("<VyrRedirect NewAddress=\"\xC3\" />"), std::nullopt);
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrMetadata", "Invalid XML: " + bad), 1);
}

// A side channel's own name is the receiver's, which a discovery server or a name service gave:
// whatever it holds, it is logged on one line of bounded length with its controls escaped.
TEST(VyrRedirect, ForgedOwnNameIsLoggedBoundedOnOneEscapedLine)
{
    vyrtest::LogCapture log;
    // The name holds control bytes, a line break followed by text shaped like a log line of its
    // own, and a 100 KiB tail.
    const std::string forged = "HOST (cam)\x1B[2J\x1B]0;t\x07\nforged,[VyrSend],AddConnection\xE2\x80\xAE\xE2\x81\xA6\xEF\xBB\xBF" +
                               std::string(100 * 1024, 'x');
    const auto receiver = VyrReceive::Create(forged, VyrFrameType::Metadata, VyrPreferredVideoFormat{}, VyrReceiveFlags::None);
    const auto side = std::make_shared<VyrRedirect>(receiver);
    // With no redirect received yet, this logs the "Redirect stopped for" line that carries the
    // name.
    side->OnReceiveChanged();
    ASSERT_TRUE(log.Flush());
    side->Dispose();
    receiver->Dispose();

    int found = 0;
    for (const std::string& line : log.Lines()) {
        EXPECT_FALSE(line.starts_with("forged")) << "a line of its own";
        if (line.find(",[VyrRedirect],Redirect stopped for HOST (cam)") == std::string::npos) continue;
        ++found;
        // The name alone is far longer than this limit, so the logged copy is cut, and the line
        // ends by counting the bytes left out.
        EXPECT_LT(line.size(), 2048u);
        for (const std::string raw : {"\x1B", "\x07", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xEF\xBB\xBF"})
            EXPECT_EQ(line.find(raw), std::string::npos) << line.substr(0, 120);
        EXPECT_NE(line.find("\\x1B[2J\\x1B]0;t\\x07\\nforged,[VyrSend],AddConnection\\u202E\\u2066\\uFEFF"), std::string::npos)
            << line.substr(0, 160);
        EXPECT_TRUE(line.ends_with(" more bytes)"));
    }
    EXPECT_EQ(found, 1);
}

} // namespace

#include "VyrRedirect.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

using libvyrnet::VyrRedirect;

namespace {

TEST(VyrRedirect, ToXmlWritesTheExactDocument)
{
    EXPECT_EQ(VyrRedirect::ToXML("STUDIO-PC (Matrix 1)"), R"x(<VyrRedirect NewAddress="STUDIO-PC (Matrix 1)" />)x");
    EXPECT_EQ(VyrRedirect::ToXML(std::nullopt), R"x(<VyrRedirect NewAddress="" />)x");
    EXPECT_EQ(VyrRedirect::ToXML(""), R"x(<VyrRedirect NewAddress="" />)x");
    EXPECT_EQ(VyrRedirect::ToXML("R&D \"<1>\"\ttab'\n\r\x1F"),
              "<VyrRedirect NewAddress=\"R&amp;D &quot;&lt;1&gt;&quot;\ttab'&#xA;&#xD;&#x1F;\" />");
    EXPECT_EQ(VyrRedirect::ToXML("\xF0\x9F\x8E\xA5 (\xC3\xA9)"), "<VyrRedirect NewAddress=\"\xF0\x9F\x8E\xA5 (\xC3\xA9)\" />");
    EXPECT_THROW(VyrRedirect::ToXML("\xED\xA0\x80"), std::invalid_argument);
}

TEST(VyrRedirect, FromXmlReadsBackWhatToXmlWrote)
{
    for (const std::string address : {"", "HOST (Cam 1)", "A&B <\"x\"> '\xC3\xA9'", "line\nbreak\rx\x01"})
        EXPECT_EQ(VyrRedirect::FromXML(VyrRedirect::ToXML(address)), address);
}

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
    const std::string bad = R"(<VyrRedirect NewAddress="a" NewAddress="b" />)";
    EXPECT_EQ(VyrRedirect::FromXML(bad), std::nullopt);
    EXPECT_EQ(VyrRedirect::FromXML("<VyrRedirect NewAddress=\"\xC3\" />"), std::nullopt);
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrMetadata", "Invalid XML: " + bad), 1);
}

} // namespace

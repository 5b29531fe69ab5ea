/*
 * Pins the exact control texts and their byte lengths, and checks which text
 * VyrMetadata::FromTally picks for each preview and program pair. It also checks how
 * VyrMetadataUtils::TryParse and VyrSenderInfo::FromXML handle valid and unparsable XML. Through
 * LogCapture, it checks what reaches the log, including how a long, multi-line bad input is
 * shortened and escaped.
 */
#include "detail/VyrControlTexts.h"
#include "VyrMetadata.h"
#include "detail/VyrMetadataUtils.h"
#include "detail/VyrSenderInfo.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>

using libvyrnet::VyrControlTexts;
using libvyrnet::VyrFrameType;
using libvyrnet::VyrMetadata;
using libvyrnet::VyrMetadataUtils;
using libvyrnet::VyrSenderInfo;
using libvyrnet::VyrTally;

namespace {

TEST(VyrMetadata, ControlTextsAreExact)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
        std::size_t length;
    };
    const Case cases[] = {
        {VyrControlTexts::SubscribeVideo, "<VyrSubscribe Video=\"true\" />", 29},
        {VyrControlTexts::SubscribeAudio, "<VyrSubscribe Audio=\"true\" />", 29},
        {VyrControlTexts::SubscribeMetadata, "<VyrSubscribe Metadata=\"true\" />", 32},
        {VyrControlTexts::TallyPreviewProgram, "<VyrTally Preview=\"true\" Program==\"true\" />", 43},
        {VyrControlTexts::TallyProgram, "<VyrTally Preview=\"false\" Program==\"true\" />", 44},
        {VyrControlTexts::TallyPreview, "<VyrTally Preview=\"true\" Program==\"false\" />", 44},
        {VyrControlTexts::TallyNone, "<VyrTally Preview=\"false\" Program==\"false\" />", 45},
        {VyrControlTexts::PreviewOn, "<VyrSettings Preview=\"true\" />", 30},
        {VyrControlTexts::PreviewOff, "<VyrSettings Preview=\"false\" />", 31},
        {VyrControlTexts::QualityRequest, "<VyrSettings Quality=\"Default\" />", 33},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.expected);
        // Size is checked apart from the text, so a change in byte count shows as a failure of its
        // own.
        EXPECT_EQ(c.text.size(), c.length) << c.text;
    }
    // The openings are prefixes with no closing and are compared exactly.
    EXPECT_EQ(VyrControlTexts::QualityOpening, "<VyrSettings Quality=");
    EXPECT_EQ(VyrControlTexts::SenderInfoOpening, "<VyrInfo");
    EXPECT_EQ(VyrControlTexts::RedirectOpening, "<VyrRedirect");
}

TEST(VyrMetadata, FromTallyPicksTheFixedText)
{
    struct Case {
        VyrTally tally;
        std::string_view text;
    };
    // Only (0,0), (1,0) and (0,1) give their own text. Any other pair, such as (2,0) or (0,-1),
    // gives the preview-and-program text.
    const Case cases[] = {
        {{0, 0}, VyrControlTexts::TallyNone},     {{1, 0}, VyrControlTexts::TallyPreview},
        {{0, 1}, VyrControlTexts::TallyProgram},  {{1, 1}, VyrControlTexts::TallyPreviewProgram},
        {{2, 0}, VyrControlTexts::TallyPreviewProgram}, {{0, -1}, VyrControlTexts::TallyPreviewProgram},
    };
    for (const Case& c : cases) {
        const auto item = VyrMetadata::FromTally(c.tally);
        EXPECT_EQ(item->XML, c.text) << c.tally.Preview << "," << c.tally.Program;
        // An item built from a tally has timestamp 0, no endpoint and the Metadata frame type.
        EXPECT_EQ(item->Timestamp(), 0);
        EXPECT_FALSE(item->Endpoint.has_value());
        EXPECT_EQ(item->FrameType(), VyrFrameType::Metadata);
    }
}

TEST(VyrMetadata, ReceivedItemKeepsEndpointAndTimestamp)
{
    // IPv6 loopback on port 6401. The constructor stores the endpoint and timestamp as given, and
    // SetTimestamp replaces the timestamp.
    const asio::ip::tcp::endpoint peer(asio::ip::make_address("::1"), 6401);
    VyrMetadata item("<x/>", peer, 77);
    EXPECT_EQ(item.Endpoint, peer);
    EXPECT_EQ(item.Timestamp(), 77);
    item.SetTimestamp(5);
    EXPECT_EQ(item.Timestamp(), 5);
    EXPECT_TRUE((VyrTally{1, 0} == VyrTally{1, 0}));
    EXPECT_FALSE((VyrTally{1, 0} == VyrTally{0, 1}));
}

TEST(VyrMetadataUtils, UnparsableTextsAreLoggedAndGiveNone)
{
    vyrtest::LogCapture log;
    // Empty text and both tally texts give null, and each is logged once under VyrMetadata. The
    // quality request parses, and the Quality attribute of its root reads Default.
    EXPECT_EQ(VyrMetadataUtils::TryParse(""), nullptr);
    for (std::string_view tally : {VyrControlTexts::TallyPreviewProgram, VyrControlTexts::TallyNone})
        EXPECT_EQ(VyrMetadataUtils::TryParse(tally), nullptr);
    const auto document = VyrMetadataUtils::TryParse(VyrControlTexts::QualityRequest);
    ASSERT_NE(document, nullptr);
    EXPECT_STREQ(document->document_element().attribute("Quality").value(), "Default");

    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrMetadata", "Invalid XML: "), 1);
    EXPECT_EQ(log.CountLines("VyrMetadata", "Invalid XML: " + std::string(VyrControlTexts::TallyPreviewProgram)), 1);
    EXPECT_EQ(log.CountLines("VyrMetadata", "Invalid XML: " + std::string(VyrControlTexts::TallyNone)), 1);
}

TEST(VyrMetadataUtils, UnparsableTextIsLoggedBoundedOnOneLine)
{
    vyrtest::LogCapture log;
    const std::string forged = "12/17/2026 00:00:00,[VyrSend.BeginAccept],AddConnection: 10.0.0.9:1";
    // Newlines plus a 1 MiB run of x: the log must neither start a new line with the forged text
    // nor carry the whole input.
    const std::string text = "<VyrQuality Quality=\"x\n" + forged + "\n" + std::string(1 << 20, 'x');
    EXPECT_EQ(VyrMetadataUtils::TryParse(text), nullptr);

    ASSERT_TRUE(log.Flush());
    const std::string kept = "<VyrQuality Quality=\"x\\n" + forged + "\\n";
    // Each newline is logged as the two characters \n, so kept covers kept.size()-2 input bytes,
    // and x fills it up to 256 input bytes. The remaining text.size()-256 bytes are only counted.
    const std::string logged = kept + std::string(256 - (kept.size() - 2), 'x');
    EXPECT_EQ(log.CountLines("VyrMetadata", "Invalid XML: " + logged + " ... (" +
                                                std::to_string(text.size() - 256) + " more bytes)"),
              1)
        << log.Text().substr(0, 1000);
    // The captured log stays under 2000 bytes despite the 1 MiB input.
    EXPECT_LT(log.Text().size(), 2000u);
    EXPECT_EQ(log.Text().find("\n" + forged), std::string::npos);
}

TEST(VyrSenderInfo, ReadsTheThreeAttributesOfAnyRoot)
{
    // The &amp; entity is decoded to &.
    const auto full = VyrSenderInfo::FromXML(R"(<VyrInfo ProductName="Cam &amp; Co" Manufacturer="M" Version="1.2" />)");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->ProductName, "Cam & Co");
    EXPECT_EQ(full->Manufacturer, "M");
    EXPECT_EQ(full->Version, "1.2");

    // A root of any name is read. An empty attribute gives an empty string, while missing
    // attributes give no value.
    const auto partial = VyrSenderInfo::FromXML(R"(<Something ProductName="" />)");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->ProductName, "");
    EXPECT_FALSE(partial->Manufacturer);
    EXPECT_FALSE(partial->Version);
}

TEST(VyrSenderInfo, UnparsableTextGivesNone)
{
    vyrtest::LogCapture log;
    // Both an unfinished tag and two root elements give no value; the test checks that the
    // two-root text is logged once.
    EXPECT_FALSE(VyrSenderInfo::FromXML("<VyrInfo ProductName=\"x\""));
    EXPECT_FALSE(VyrSenderInfo::FromXML("<VyrInfo/><VyrInfo/>"));
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrMetadata", "Invalid XML: <VyrInfo/><VyrInfo/>"), 1);
}

} // namespace

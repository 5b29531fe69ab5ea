/*
 * Tests the XML form of VyrAddress. ToXML writes a fixed, indented document. FromXML reads one
 * back into a new address, or returns null when the root, Name or Port is missing or the name does
 * not split. Reading takes each element's whole text content, keeps only acceptable addresses in
 * stored order, and parses the port as a 32-bit integer, throwing when it cannot.
 */
#include "VyrAddress.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using libvyrnet::VyrAddress;

namespace {

// Texts of one Addresses() snapshot, in stored order.
std::vector<std::string> Texts(const VyrAddress& address)
{
    std::vector<std::string> texts;
    for (const auto& ip : *address.Addresses()) {
        texts.push_back(ip.to_string());
    }
    return texts;
}

// Wraps children in the root element, with the line break ToXML writes after the opening tag.
std::string Document(const std::string& children)
{
    return "<VyrAddress>\n" + children + "</VyrAddress>";
}

// Removed is written as "True"; the IPv4 entry comes first though it was added second.
TEST(VyrAddressXml, WritesTheExactDocument)
{
    VyrAddress address("STUDIO", "Cam 1", 6400);
    address.AddAddress(asio::ip::make_address("2001:db8::1"));
    address.AddAddress(asio::ip::make_address("10.0.0.1"));
    address.Removed = true;
    EXPECT_EQ(address.ToXML(), "<VyrAddress>\n"
                               "  <Name>STUDIO (Cam 1)</Name>\n"
                               "  <Port>6400</Port>\n"
                               "  <Removed>True</Removed>\n"
                               "  <Addresses>\n"
                               "    <IPAddress>::ffff:10.0.0.1</IPAddress>\n"
                               "    <IPAddress>2001:db8::1</IPAddress>\n"
                               "  </Addresses>\n"
                               "</VyrAddress>");
}

// With Removed false no Removed element is written, and reading treats a missing element as false.
TEST(VyrAddressXml, NoAddressesGiveASelfClosingElementAndNoRemovedElement)
{
    const VyrAddress address("STUDIO", "Cam 1", 6400);
    EXPECT_EQ(address.ToXML(), "<VyrAddress>\n"
                               "  <Name>STUDIO (Cam 1)</Name>\n"
                               "  <Port>6400</Port>\n"
                               "  <Addresses />\n"
                               "</VyrAddress>");
}

// Only the ampersand and the angle brackets are escaped in text; the double quotes stay as they
// are.
TEST(VyrAddressXml, EscapesTheNameAndReadsItBack)
{
    const VyrAddress address("R&D", "<Cam> \"1\"", 6400);
    const std::string xml = address.ToXML();
    EXPECT_NE(xml.find("<Name>R&amp;D (&lt;Cam&gt; \"1\")</Name>"), std::string::npos) << xml;
    const auto read = VyrAddress::FromXML(xml);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->ToString(), "R&D (<Cam> \"1\")");
}

TEST(VyrAddressXml, RoundTrip)
{
    VyrAddress address("STUDIO", "Cam 1", 6401);
    for (const char* ip : {"2001:db8::1", "192.168.1.20", "2001:db8::2", "10.0.0.2"}) {
        address.AddAddress(asio::ip::make_address(ip));
    }
    for (const bool removed : {false, true}) {
        address.Removed = removed;
        const auto read = VyrAddress::FromXML(address.ToXML());
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->MachineName, "STUDIO");
        EXPECT_EQ(read->Name, "Cam 1");
        EXPECT_EQ(read->Port, 6401);
        EXPECT_EQ(read->Removed, removed);
        EXPECT_EQ(Texts(*read), Texts(address));
    }
}

TEST(VyrAddressXml, ReadsAddressesMappedFilteredAndOrderedSkippingBadTexts)
{
    const auto read = VyrAddress::FromXML(Document("<Name>PC (Cam)</Name><Port>1</Port>"
                                                   "<Addresses><IPAddress>2001:db8::1</IPAddress>"
                                                   "<IPAddress>not an address</IPAddress>"
                                                   "<IPAddress>fe80::1</IPAddress>"
                                                   "<IPAddress>10.0.0.1</IPAddress>"
                                                   "<IPAddress>::ffff:10.0.0.1</IPAddress>"
                                                   "<Other><IPAddress>10.9.9.9</IPAddress></Other></Addresses>"
                                                   "<IPAddress>10.8.8.8</IPAddress>"
                                                   "<Addresses><IPAddress> 10.0.0.3 </IPAddress>"
                                                   "<IPAddress>10.0.<!-- c -->0.2</IPAddress></Addresses>"));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(Texts(*read), (std::vector<std::string>{"::ffff:10.0.0.1", "::ffff:10.0.0.2", "2001:db8::1"}));
}

// Text content joins descendants and CDATA, so the name reads "  PC (Cam 1)", which splits and
// trims to PC and Cam 1, and the port pieces join to 6400. The second name is 2+3+70=75 bytes and
// is cut to 63.
TEST(VyrAddressXml, TextsAreTheWholeTextContentAndNamesAreLimited)
{
    const auto read = VyrAddress::FromXML(
        Document("<Name>  PC <b>(Cam</b><![CDATA[ 1)]]></Name><Port>6<i>4</i>00</Port>"));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->MachineName, "PC");
    EXPECT_EQ(read->Name, "Cam 1");
    EXPECT_EQ(read->Port, 6400);

    const auto limited = VyrAddress::FromXML(Document("<Name>PC (" + std::string(70, 'a') + ")</Name><Port>1</Port>"));
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ(limited->ToString().size(), 63u);
}

// Names are matched as written: a default namespace leaves them unprefixed and readable, while a
// prefixed root is refused in the NotAnAddress table.
TEST(VyrAddressXml, DocumentInADefaultNamespaceIsReadByItsNames)
{
    const auto read = VyrAddress::FromXML(
        "<VyrAddress xmlns=\"urn:a\"><Name>PC (Cam)</Name><Port>1</Port><Addresses><IPAddress>10.0.0.1</IPAddress>"
        "</Addresses></VyrAddress>");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->ToString(), "PC (Cam)");
    EXPECT_EQ(read->Port, 1);
    EXPECT_EQ(read->Addresses()->size(), 1u);
}

struct RemovedCase {
    std::string element;
    bool removed;
};

class RemovedText : public testing::TestWithParam<RemovedCase> {};

TEST_P(RemovedText, IsReadCaseInsensitively)
{
    const auto read = VyrAddress::FromXML(Document("<Name>PC (Cam)</Name><Port>1</Port>" + GetParam().element));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Removed, GetParam().removed);
}

// Only "true" in any letter case counts. Blanks, other words and an empty element read as false,
// and of two Removed elements the first decides.
INSTANTIATE_TEST_SUITE_P(VyrAddressXml, RemovedText,
                         testing::Values(RemovedCase{"", false}, RemovedCase{"<Removed>True</Removed>", true},
                                         RemovedCase{"<Removed>TRUE</Removed>", true},
                                         RemovedCase{"<Removed>true</Removed>", true},
                                         RemovedCase{"<Removed>yes</Removed>", false},
                                         RemovedCase{"<Removed>1</Removed>", false},
                                         RemovedCase{"<Removed> true</Removed>", false},
                                         RemovedCase{"<Removed />", false},
                                         RemovedCase{"<Removed>false</Removed><Removed>true</Removed>", false}));

class NotAnAddress : public testing::TestWithParam<std::string> {};

TEST_P(NotAnAddress, ReadsAsNone)
{
    EXPECT_EQ(VyrAddress::FromXML(GetParam()), nullptr);
}

// Refused: empty or unparsable text, an unclosed root, names in another case or with a prefix, a
// missing Name or Port, a Name not directly under the root, and full names with no machine part or
// no parentheses.
INSTANTIATE_TEST_SUITE_P(
    VyrAddressXml, NotAnAddress,
    testing::Values("", "not xml", "<VyrAddress><Name>PC (Cam)</Name><Port>1</Port>",
                    "<vyraddress><Name>PC (Cam)</Name><Port>1</Port></vyraddress>",
                    "<a:VyrAddress xmlns:a=\"urn:a\"><Name>PC (Cam)</Name><Port>1</Port></a:VyrAddress>",
                    "<VyrAddress><Name>PC (Cam)</Name></VyrAddress>",
                    "<VyrAddress><Port>1</Port></VyrAddress>",
                    "<VyrAddress><name>PC (Cam)</name><Port>1</Port></VyrAddress>",
                    "<VyrAddress><Other><Name>PC (Cam)</Name></Other><Port>1</Port></VyrAddress>",
                    "<VyrAddress><Name>(Cam)</Name><Port>1</Port></VyrAddress>",
                    "<VyrAddress><Name>PC Cam</Name><Port>1</Port></VyrAddress>"));

TEST(VyrAddressXml, PortTextAllowsBlanksAndSign)
{
    // Blanks around the number, a plus sign and negative values are accepted, across the whole
    // int32_t range.
    for (const auto& [text, port] : std::vector<std::pair<std::string, int32_t>>{
             {" 6400 ", 6400}, {"\n6400\n", 6400}, {"+6400", 6400}, {"-1", -1}, {"2147483647", 2147483647}}) {
        const auto read = VyrAddress::FromXML(Document("<Name>PC (Cam)</Name><Port>" + text + "</Port>"));
        ASSERT_NE(read, nullptr) << text;
        EXPECT_EQ(read->Port, port) << text;
    }
}

TEST(VyrAddressXml, PortTextThatIsNoInt32Throws)
{
    // No digits give invalid_argument, and one past the int32_t maximum gives out_of_range.
    EXPECT_THROW(VyrAddress::FromXML(Document("<Name>PC (Cam)</Name><Port>abc</Port>")), std::invalid_argument);
    EXPECT_THROW(VyrAddress::FromXML(Document("<Name>PC (Cam)</Name><Port></Port>")), std::invalid_argument);
    EXPECT_THROW(VyrAddress::FromXML(Document("<Name>PC (Cam)</Name><Port>2147483648</Port>")), std::out_of_range);
    // The port is read before the name is checked.
    EXPECT_THROW(VyrAddress::FromXML(Document("<Name>PC Cam</Name><Port>abc</Port>")), std::invalid_argument);
}

} // namespace

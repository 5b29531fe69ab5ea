/*
 * Tests VyrXmlWriter, which builds one XML document through calls to open and close elements and
 * to write attributes, text, CDATA, comments and processing instructions, then returns it with
 * ToString. Elements are indented two spaces per level, with the line break given to the
 * constructor, until text appears inside an element. After that, nothing more within it is
 * indented. The tests also cover escaping, refusing characters XML cannot carry, round trips
 * through VyrXmlParser, and logic_error for calls that would break well-formedness. A refused call
 * leaves the output unchanged.
 */
#include "detail/VyrXmlParser.h"
#include "detail/VyrXmlWriter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using libvyrnet::VyrXmlParser;
using libvyrnet::VyrXmlWriter;

namespace {

TEST(VyrXmlWriter, IndentsNestedElementsAndKeepsTextOnItsLine)
{
    VyrXmlWriter writer;
    writer.WriteStartElement("Root");
    writer.WriteElementString("Name", "STUDIO (Matrix 1)");
    writer.WriteElementString("Empty", "");
    writer.WriteStartElement("List");
    writer.WriteStartElement("Item");
    writer.WriteAttribute("Id", "1");
    writer.WriteEndElement();
    writer.WriteEndElement();
    writer.WriteStartElement("Hollow");
    writer.WriteEndElement();
    writer.WriteEndElement();
    // An element given an empty string is written as an open and close pair, while one with no
    // content closes itself with " />". No line break follows the root.
    EXPECT_EQ(writer.ToString(), "<Root>\n"
                                 "  <Name>STUDIO (Matrix 1)</Name>\n"
                                 "  <Empty></Empty>\n"
                                 "  <List>\n"
                                 "    <Item Id=\"1\" />\n"
                                 "  </List>\n"
                                 "  <Hollow />\n"
                                 "</Root>");
}

TEST(VyrXmlWriter, DeclarationCommentsAndLineBreakOfChoice)
{
    // The line break passed here, "\r\n", goes between lines in place of the default "\n".
    VyrXmlWriter writer("\r\n");
    writer.WriteDeclaration();
    writer.WriteStartElement("Settings");
    writer.WriteComment(" kept ");
    writer.WriteElementString("NetworkPortStart", "6400");
    writer.WriteEndElement();
    EXPECT_EQ(writer.ToString(), "<?xml version=\"1.0\"?>\r\n"
                                 "<Settings>\r\n"
                                 "  <!-- kept -->\r\n"
                                 "  <NetworkPortStart>6400</NetworkPortStart>\r\n"
                                 "</Settings>");
}

TEST(VyrXmlWriter, NothingIsIndentedInsideMixedContent)
{
    VyrXmlWriter writer;
    writer.WriteStartElement("a");
    writer.WriteText("x");
    writer.WriteStartElement("b");
    writer.WriteStartElement("c");
    writer.WriteEndElement();
    writer.WriteEndElement();
    writer.WriteEndElement();
    // Once a holds text, b and c are written with no line breaks or indentation between them.
    EXPECT_EQ(writer.ToString(), "<a>x<b><c /></b></a>");
}

TEST(VyrXmlWriter, CDataSectionIsWrittenAsItIsAndCountsAsText)
{
    VyrXmlWriter writer;
    writer.WriteStartElement("a");
    writer.WriteStartElement("b");
    writer.WriteCData("\t <&> \t");
    writer.WriteStartElement("c");
    writer.WriteEndElement();
    writer.WriteEndElement();
    EXPECT_THROW(writer.WriteCData("x]]>y"), std::invalid_argument);
    EXPECT_THROW(writer.WriteCData("\xC3"), std::invalid_argument);
    writer.WriteEndElement();
    // After the root closes, nothing more may be written.
    EXPECT_THROW(writer.WriteCData("x"), std::logic_error);
    // The CDATA section counts as text, so b's child c stays on b's line, while a, holding only an
    // element, is still indented. The refused CDATA writes left nothing behind.
    EXPECT_EQ(writer.ToString(), "<a>\n  <b><![CDATA[\t <&> \t]]><c /></b>\n</a>");
}

TEST(VyrXmlWriter, EscapesAttributeValuesAndText)
{
    // Attribute values escape the double quote and turn tab, newline and CR into references,
    // leaving the apostrophe as it is.
    EXPECT_EQ(VyrXmlWriter::EscapeAttribute("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d&quot;e'f&#x9;g&#xA;h&#xD;i");
    // Text escapes only &, <, > and CR, keeping quotes, tab and newline as they are.
    EXPECT_EQ(VyrXmlWriter::EscapeText("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d\"e'f\tg\nh&#xD;i");
    // Blanks alone would be taken for indentation; blanks beside other text are kept as they are.
    EXPECT_EQ(VyrXmlWriter::EscapeText(" \t\r\n"), "&#x20;&#x9;&#xD;&#xA;");
    EXPECT_EQ(VyrXmlWriter::EscapeText(" x\t"), " x\t");
    EXPECT_EQ(VyrXmlWriter::EscapeText(""), "");
    EXPECT_EQ(VyrXmlWriter::EscapeAttribute("\xC3\xA9\xF0\x9F\x8E\xA5"), "\xC3\xA9\xF0\x9F\x8E\xA5");
    // Malformed UTF-8 is refused by both escape functions with invalid_argument.
    for (const char* invalid : {"\xED\xA0\x80", "\xC3", "\xFF", "\xC0\xAF"}) {
        EXPECT_THROW(VyrXmlWriter::EscapeAttribute(invalid), std::invalid_argument);
        EXPECT_THROW(VyrXmlWriter::EscapeText(invalid), std::invalid_argument);
    }
}

// Neither as they are nor as references could these be read back: nothing of them is written.
TEST(VyrXmlWriter, RefusesCharactersXmlCannotCarry)
{
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\x01"), std::string("x\x1F"), std::string("\x0B"),
                                  std::string("\xEF\xBF\xBE"), std::string("\xEF\xBF\xBF")}) {
        EXPECT_THROW(VyrXmlWriter::EscapeAttribute(bad), std::invalid_argument);
        EXPECT_THROW(VyrXmlWriter::EscapeText(bad), std::invalid_argument);
        VyrXmlWriter writer;
        writer.WriteStartElement("a");
        EXPECT_THROW(writer.WriteAttribute("x", bad), std::invalid_argument);
        EXPECT_THROW(writer.WriteText(bad), std::invalid_argument);
        EXPECT_THROW(writer.WriteCData(bad), std::invalid_argument);
        EXPECT_THROW(writer.WriteComment(bad), std::invalid_argument);
        EXPECT_THROW(writer.WriteProcessingInstruction("pi", bad), std::invalid_argument);
        writer.WriteEndElement();
        // Every refused write leaves nothing behind, so the element still closes itself as "<a
        // />".
        EXPECT_EQ(writer.ToString(), "<a />");
    }
    try {
        VyrXmlWriter::EscapeAttribute("\xEF\xBF\xBE");
    } catch (const std::invalid_argument& failure) {
        // The message names the code point that was refused.
        EXPECT_STREQ(failure.what(), "The text holds U+FFFE, which XML cannot carry.");
    }
}

TEST(VyrXmlWriter, TextAndAttributesReadBackUnchanged)
{
    const std::string value = "R&D <\"quoted\"> 'x'\r\n \xE2\x82\xAC";
    VyrXmlWriter writer;
    writer.WriteStartElement("r");
    writer.WriteAttribute("a", value);
    writer.WriteText(value);
    writer.WriteEndElement();
    // The value survives the round trip, including its CR LF, because the writer escapes CR that
    // the parser would otherwise turn into LF.
    auto document = VyrXmlParser::Parse(writer.ToString());
    EXPECT_EQ(std::string(document->document_element().attribute("a").value()), value);
    EXPECT_EQ(std::string(document->document_element().text().get()), value);
}

TEST(VyrXmlWriter, RefusesWhatWouldNotBeWellFormed)
{
    {
        VyrXmlWriter writer;
        // Nothing may be written before the root is open, and no element may be closed before one
        // is opened.
        EXPECT_THROW(writer.WriteText("x"), std::logic_error);
        EXPECT_THROW(writer.WriteEndElement(), std::logic_error);
        EXPECT_THROW(writer.WriteStartElement("1a"), std::invalid_argument);
        EXPECT_THROW(writer.WriteStartElement("a b"), std::invalid_argument);
        EXPECT_THROW(writer.WriteStartElement(""), std::invalid_argument);
        writer.WriteStartElement("a");
        writer.WriteAttribute("x", "1");
        // A second x on the same element is a logic_error, while a malformed name such as "y=" is
        // an invalid_argument.
        EXPECT_THROW(writer.WriteAttribute("x", "2"), std::logic_error);
        EXPECT_THROW(writer.WriteAttribute("y=", "2"), std::invalid_argument);
        // Comments may not contain "--" or end in "-", since either would break the closing "-->".
        EXPECT_THROW(writer.WriteComment("a--b"), std::invalid_argument);
        EXPECT_THROW(writer.WriteComment("a-"), std::invalid_argument);
        EXPECT_THROW(writer.WriteComment("\xC3"), std::invalid_argument);
        // The target "XmL" is refused in any letter case, and a body containing "?>" is refused
        // too.
        EXPECT_THROW(writer.WriteProcessingInstruction("XmL", "x"), std::invalid_argument);
        EXPECT_THROW(writer.WriteProcessingInstruction("pi", "a?>b"), std::invalid_argument);
        EXPECT_THROW(writer.WriteProcessingInstruction("1pi", "x"), std::invalid_argument);
        EXPECT_THROW(writer.WriteAttribute("b\xC3", "1"), std::invalid_argument);
        EXPECT_THROW(writer.WriteAttribute("b\xC3\x97", "1"), std::invalid_argument);
        // The declaration may come only before the root.
        EXPECT_THROW(writer.WriteDeclaration(), std::logic_error);
        writer.WriteText("t");
        // After text, the start tag is already closed, so no further attribute can be added.
        EXPECT_THROW(writer.WriteAttribute("z", "3"), std::logic_error);
        writer.WriteEndElement();
        // Only one root is allowed, so a second start element after the first closes is refused.
        EXPECT_THROW(writer.WriteStartElement("second"), std::logic_error);
        EXPECT_EQ(writer.ToString(), "<a x=\"1\">t</a>");
    }
    VyrXmlWriter writer;
    writer.WriteStartElement("a");
    // A refused attribute value is not written, so the element still closes itself with no
    // attributes.
    EXPECT_THROW(writer.WriteAttribute("x", "\xC3"), std::invalid_argument);
    writer.WriteEndElement();
    EXPECT_EQ(writer.ToString(), "<a />");
}

} // namespace

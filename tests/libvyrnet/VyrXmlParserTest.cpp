/*
 * Tests VyrXmlParser::Parse, which turns a text into a pugi document or throws std::runtime_error.
 * One table of well-formed inputs checks decoded attributes and text. Another checks which blanks
 * survive around CDATA sections. A long table lists inputs that must be refused. Deep nesting must
 * parse without recursion limits, and optional bounds such as ControlTextBounds must refuse texts
 * too deep, too wide or too long that parse fine without them.
 */
#include "detail/VyrXmlParser.h"

#include "detail/VyrMetadataUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using libvyrnet::VyrMetadataUtils;
using libvyrnet::VyrXmlParser;

namespace {

TEST(VyrXmlParser, AcceptsWellFormedDocumentsAndDecodesReferences)
{
    struct Case {
        std::string text;
        std::string attribute; // value of the root's attribute "a"
        std::string text_content;
    };
    // The rows cover several cases. Predefined and numeric references are decoded in both
    // attributes and text. A BOM with a declaration is accepted. A tab and a newline in an
    // attribute value each become a space. The unprefixed a is found beside the prefixed p:a.
    // CDATA content is left undecoded. Same-named attributes in different namespaces are allowed,
    // and inner prefix declarations go out of scope with their element.
    const Case cases[] = {
        {R"(<r a="x &amp; y &lt;&gt;&quot;&apos;" />)", "x & y <>\"'", ""},
        {R"(<r a="&#65;&#x42;&#x10FFFF;&#xA;&#x9;&#xD;&#xFFFD;">&#233;&amp;t</r>)", "AB\xF4\x8F\xBF\xBF\n\t\r\xEF\xBF\xBD", "\xC3\xA9&t"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<r a='1'>x</r>\n", "1", "x"},
        {"<!-- before --><?pi data?><r a=\"tab\tand\nline\"/><!-- after -->", "tab and line", ""},
        {R"(<p:r xmlns:p="urn:p" p:a="1" a="2"><p:c xml:lang="en"/></p:r>)", "2", ""},
        {R"(<r a=">"><![CDATA[&undeclared; <b>]]></r>)", ">", "&undeclared; <b>"},
        {"<r a=\"\xE2\x82\xAC\xF0\x9F\x8E\xA5\">\xEF\xBF\xBD</r>", "\xE2\x82\xAC\xF0\x9F\x8E\xA5", "\xEF\xBF\xBD"},
        {"<r\xC3\xA9\xC2\xB7-1 a=\"1\"><\xE6\x97\xA5\xE6\x9C\xAC/></r\xC3\xA9\xC2\xB7-1>", "1", ""},
        {"<?xml version=\"1.10\" encoding=\"ISO-8859_1.x\" standalone=\"no\"?><r a=\"1\"/>", "1", ""},
        {R"(<r xmlns:p="u" xmlns:q="v" p:x="1" q:x="2" a="3"/>)", "3", ""},
        {R"(<r xmlns:xml="http://www.w3.org/XML/1998/namespace" xml:lang="en" a="4"/>)", "4", ""},
        {R"(<r xmlns:p="u" a="5"><c xmlns:p="v" p:x="1"/></r>)", "5", ""},
        // An inner declaration ends with its element: p is u again beside q bound to v.
        {R"(<r xmlns:p="u" a="6"><c xmlns:p="v"/><d xmlns:q="v" p:x="1" q:x="2"/></r>)", "6", ""},
        {"<a:b.c-1 xmlns:a=\"u\" a=\"7\" a:\xC3\xA9=\"1\"/>", "7", ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<pugi::xml_document> document;
        // ASSERT stops the test at the first refused case, whose text is printed.
        ASSERT_NO_THROW(document = VyrXmlParser::Parse(c.text)) << c.text;
        const pugi::xml_node root = document->document_element();
        EXPECT_EQ(std::string(root.attribute("a").value()), c.attribute) << c.text;
        // text() reads the root's first text child, so rows with no text expect an empty string.
        EXPECT_EQ(std::string(root.text().get()), c.text_content) << c.text;
    }
}

// The text of every node under the element, in document order.
std::string TextContent(pugi::xml_node element)
{
    std::string text;
    for (pugi::xml_node node : element.children()) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
        if (node.type() == pugi::node_element) text += TextContent(node);
    }
    return text;
}

// Blanks beside a CDATA section are part of its text; blanks between elements are still left out.
TEST(VyrXmlParser, KeepsBlanksBesideCDataSectionsOnly)
{
    struct Case {
        std::string text;
        std::string content; // all text under the root
    };
    // Line ends are normalized: CR LF and a lone CR each become LF, as in "]]\n" and "a \n b".
    // Blanks between elements are dropped unless they touch a CDATA section. Blanks inside an
    // element with other text are kept, as in " x ".
    const Case cases[] = {
        {"<r><![CDATA[]]]]>\r\n</r>", "]]\n"},
        {"<r>\n\t<![CDATA[a]]></r>", "\n\ta"},
        {"<r><![CDATA[a]]> \r <![CDATA[b]]></r>", "a \n b"},
        {"<r><![CDATA[]]> </r>", " "},
        {"<r>\n  <a><![CDATA[x]]></a>\n  <b/>\n</r>", "x"},
        {"<r> </r>", ""},
        {"\n<r>\n <a> x </a>\n</r>\n", " x "},
        // A blank given as a reference is text, wherever it lies.
        {"<r>\n<a>&#x9;</a>&#x20;<a/></r>", "\t "},
    };
    for (const Case& c : cases) {
        std::unique_ptr<pugi::xml_document> document;
        ASSERT_NO_THROW(document = VyrXmlParser::Parse(c.text)) << c.text;
        EXPECT_EQ(TextContent(document->document_element()), c.content) << c.text;
    }
}

TEST(VyrXmlParser, RefusesTextsThatAreNotWellFormed)
{
    // Every row must throw. The rows cover empty or rootless texts, a second root or trailing
    // content, duplicate attributes, malformed or forbidden characters and references, a misplaced
    // or malformed declaration, DOCTYPE, unbound or reserved prefixes, unclosed or mismatched
    // tags, and invalid names.
    const std::string cases[] = {
        "",
        "   ",
        "<!-- only a comment -->",
        "<a/><b/>",
        "<a/>junk",
        "junk<a/>",
        "<a/><![CDATA[x]]>",
        R"(<a x="1" x="2"/>)",
        R"(<a x="1" y="2" x="3"/>)",
        "<a>\xC3</a>",
        "<a>\xC0\xAF</a>",
        "<a>\xED\xA0\x80</a>",
        "<a>\xF4\x90\x80\x80</a>",
        std::string("<a>\0</a>", 8),
        "<a>\x01</a>",
        "<a>\xEF\xBF\xBE</a>",
        "<a b=\"\x7F\x1F\"/>",
        R"(<a x="<"/>)",
        R"(<a x="a & b"/>)",
        "<a>&foo;</a>",
        "<a>&amp</a>",
        "<a>&#0;</a>",
        "<a>&#xD800;</a>",
        "<a>&#x110000;</a>",
        "<a>&#99999999999;</a>",
        "<a>&#X41;</a>",
        "<a>&#;</a>",
        "<a>&#x;</a>",
        "<a>&#12a;</a>",
        "<a>]]></a>",
        "<a><!-- x -- y --></a>",
        "<a><!-- x ---></a>",
        " <?xml version=\"1.0\"?><a/>",
        "<a/><?xml version=\"1.0\"?>",
        "<!-- c --><?xml version=\"1.0\"?><a/>",
        "<?xml encoding=\"utf-8\"?><a/>",
        "<?xml version=\"1.0\" bogus=\"1\"?><a/>",
        "<a><?XmL x?></a>",
        "<!DOCTYPE a><a/>",
        "<!DOCTYPE a [<!ENTITY e \"lol\">]><a>&e;</a>",
        "<p:a/>",
        R"(<a p:x="1"/>)",
        R"(<a xmlns:p=""/>)",
        "<a:b:c xmlns:a=\"u\"/>",
        "<:a/>",
        R"(<xmlns:a xmlns:xmlns="u"/>)",
        "<a>",
        "<a></b>",
        "<a x=1/>",
        "<?xml version=\"1.0\"?>",
        // Names only of name characters, beyond ASCII too.
        "<a\xC3\x97" "b/>",
        "<\xC2\xB7" "a/>",
        "<a b\xE2\x80\xA8" "c=\"1\"/>",
        "<a><?p\xC3\x97 x?></a>",
        // Declaration values.
        "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"8bit\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"utf 8\"?><a/>",
        "<?xml version=\"2.0\"?><a/>",
        "<?xml version=\"1.\"?><a/>",
        // One attribute per namespace and local name.
        R"(<a xmlns:p="u" xmlns:q="u" p:x="1" q:x="2"/>)",
        R"(<a xmlns:p="u" p:x="1"><b xmlns:q="u" p:x="1" q:x="2"/></a>)",
        // References only to characters a text may hold.
        R"(<r a="&#xFFFE;"/>)",
        "<a>&#xFFFF;</a>",
        "<a>&#x1;</a>",
        "<a b=\"&#31;\"/>",
        // Prefix and local part each a name; processing-instruction targets without a colon.
        R"(<a:1 xmlns:a="u"/>)",
        R"(<a xmlns:1a="u"/>)",
        R"(<a xmlns:x="u" x:-y="1"/>)",
        R"(<a xmlns:x="u"><x:.b/></a>)",
        "<a><?p:q x?></a>",
        // Declarations end with their element.
        R"(<a><b xmlns:p="u"/><p:c/></a>)",
        R"(<a xmlns:p="u"><b xmlns:p="v"/><c xmlns:q="u" p:x="1" q:x="2"/></a>)",
        // The reserved prefixes and namespace names.
        R"(<a xmlns:xml="u"/>)",
        R"(<a xmlns:p="http://www.w3.org/XML/1998/namespace"/>)",
        R"(<a xmlns:p="http://www.w3.org/2000/xmlns/"/>)",
        R"(<a xmlns="http://www.w3.org/XML/1998/namespace"/>)",
    };
    for (const std::string& text : cases) EXPECT_THROW(VyrXmlParser::Parse(text), std::runtime_error) << text;
}

TEST(VyrXmlParser, DeepNestingNeedsNoDeepStack)
{
    // 100000 levels must parse, so Parse must not recurse once per element.
    constexpr int depth = 100000;
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += "&amp;";
    for (int i = 0; i < depth; ++i) text += "</e>";
    auto document = VyrXmlParser::Parse(text);
    pugi::xml_node node = document->document_element();
    while (node.first_child().type() == pugi::node_element) node = node.first_child();
    EXPECT_STREQ(node.text().get(), "&");

    // A second root after the deep tree is still refused, so the depth does not hide the end of
    // the first root.
    std::string twoRoots = text + "<e/>";
    EXPECT_THROW(VyrXmlParser::Parse(twoRoots), std::runtime_error);
}

// Builds depth opens followed by depth closes. For example, Nested(2, "<e>", "</e>") gives
// "<e><e></e></e>".
std::string Nested(int depth, const std::string& open, const std::string& close)
{
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// Builds a root with count empty attributes a0 to a(count-1). For example, Attributes(2) gives "<r
// a0=\"\" a1=\"\"/>".
std::string Attributes(int count)
{
    std::string text = "<r";
    for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
    return text + "/>";
}

// Shapes that once cost seconds to read (every prefixed name looked up among all declarations in
// scope) are read whole as a file and refused as control texts, whose bounds no legitimate one nears.
TEST(VyrXmlParser, ControlTextBoundsRefuseWhatNoControlTextHolds)
{
    std::string declarations = "<r";
    // 20000 prefix declarations on the root, then 20000 children that each use p0.
    for (int i = 0; i < 20000; ++i) declarations += " xmlns:p" + std::to_string(i) + "=\"u\"";
    declarations += ">";
    for (int i = 0; i < 20000; ++i) declarations += "<p0:c/>";
    declarations += "</r>";
    std::string nestedPrefixes = "<a:e xmlns:a=\"u\">";
    // One outer element plus 29999 nested ones gives 30000 opens, matched by the 30000 closes
    // below. Each inner element declares a new prefix and uses a.
    for (int i = 0; i < 29999; ++i) nestedPrefixes += "<a:e xmlns:p" + std::to_string(i) + "=\"v\">";
    for (int i = 0; i < 30000; ++i) nestedPrefixes += "</a:e>";

    struct Case {
        std::string text;
        bool control; // read within the control-text bounds
    };
    // The bounds sit exactly at depth 32 against 33 and at 64 attributes against 65. For size,
    // "<r>" + n + "</r>" is n + 7 bytes, so n = 2^20 - 7 gives exactly 1048576 bytes, which is
    // accepted, and one byte more is refused.
    const Case cases[] = {
        {declarations, false},
        {nestedPrefixes, false},
        {Nested(32, "<e>", "</e>"), true},
        {Nested(33, "<e>", "</e>"), false},
        {Attributes(64), true},
        {Attributes(65), false},
        {"<r>" + std::string((1 << 20) - 7, 'x') + "</r>", true},
        {"<r>" + std::string((1 << 20) - 6, 'x') + "</r>", false},
    };
    for (const Case& c : cases) {
        // Only the first 40 characters label a failure, so the huge texts are not printed.
        const std::string shape = c.text.substr(0, 40);
        // Every shape must parse without bounds; only the bounded parse may refuse it.
        EXPECT_NO_THROW(VyrXmlParser::Parse(c.text)) << shape;
        if (c.control)
            EXPECT_NO_THROW(VyrXmlParser::Parse(c.text, VyrMetadataUtils::ControlTextBounds)) << shape;
        else
            EXPECT_THROW(VyrXmlParser::Parse(c.text, VyrMetadataUtils::ControlTextBounds), std::runtime_error) << shape;
    }
}

TEST(VyrXmlParser, FaultIsNamedInTheMessage)
{
    try {
        // The duplicate attribute must throw, and its message must name the fault and the
        // attribute.
        VyrXmlParser::Parse(R"(<a x="1" x="2"/>)");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("duplicate attribute 'x'"), std::string::npos) << e.what();
    }
}

} // namespace

/*
 * Builds an XML document in a string, one call per node, and refuses any call whose output the
 * library's parser would reject. The calls share output, the stack open of elements with their
 * names, attribute names and flags, startTagOpen while attributes may still follow, and
 * rootWritten. A start tag stays open until a child, text or end closes it through CloseStartTag.
 * Children go on their own lines, indented two spaces per level, until text is written into an
 * element; that element and elements started inside it afterwards get no added line breaks. With
 * newLine "\n", start a, start b, text x, end, end gives "<a>\n  <b>x</b>\n</a>".
 */
#include "detail/VyrXmlWriter.h"

#include "detail/VyrLogText.h"
#include "detail/VyrXmlParser.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace libvyrnet {

namespace {

enum class EscapeMode { Attribute, Text };

// Written as it is or as a reference, the character could not be read back.
std::string NotCarried(UChar32 c)
{
    // Ample for the message with a code point of up to six hex digits.
    char text[96];
    std::snprintf(text, sizeof text, "The text holds U+%04X, which XML cannot carry.", static_cast<unsigned>(c));
    return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text of blanks alone, written as it is, is taken for indentation and dropped by readers that
// skip such text; as references it reads back.
std::string BlanksAsReferences(std::string_view text)
{
    std::string out;
    // Each blank becomes at most six bytes ("&#x20;").
    out.reserve(text.size() * 6);
    for (const char c : text) {
        out += "&#x";
        // Only the four blanks reach here, so the last choice is the line feed: " \n" becomes
        // "&#x20;&#xA;".
        out += c == ' ' ? "20" : c == '\t' ? "9" : c == '\r' ? "D" : "A";
        out += ';';
    }
    return out;
}

std::string Escape(std::string_view text, EscapeMode mode)
{
    // The ICU macros index with int32_t.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("The text is too long to write as XML.");
    // Only in Text mode: an attribute value is never dropped as indentation. Empty text takes the
    // normal path and gives "".
    if (mode == EscapeMode::Text && !text.empty() && std::all_of(text.begin(), text.end(), IsBlank))
        return BlanksAsReferences(text);
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t index = 0;
    while (index < length) {
        // A run of plain ASCII is copied at once.
        int32_t plain = index;
        // The run stops at control characters, non-ASCII bytes and the four special characters.
        // The apostrophe is never escaped because attribute values are always quoted with '"'.
        while (plain < length && bytes[plain] >= 0x20 && bytes[plain] < 0x80 && bytes[plain] != '&' &&
               bytes[plain] != '<' && bytes[plain] != '>' && bytes[plain] != '"')
            ++plain;
        out.append(text.substr(static_cast<std::size_t>(index), static_cast<std::size_t>(plain - index)));
        index = plain;
        if (index == length) break;
        const int32_t start = index;
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0) throw std::invalid_argument("The text is not valid UTF-8 (an unpaired surrogate or a malformed byte sequence).");
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"':
            // A double quote needs a reference only where it would end the quoted value.
            out += mode == EscapeMode::Attribute ? "&quot;" : "\"";
            continue;
        // In an attribute value a reader turns tab and line feed into spaces, so there they are
        // references.
        case '\t':
        case '\n':
            if (mode == EscapeMode::Text) {
                out += static_cast<char>(c);
                continue;
            }
            // break sends tab and line feed to the reference path below: &#x9; and &#xA;.
            break;
        default:
            // The only XML characters below 0x20 are tab, line feed and carriage return. Any other
            // control character is refused here.
            if (!VyrXmlParser::IsXmlCharacter(c)) throw std::invalid_argument(NotCarried(c));
            if (c >= 0x20) {
                out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
                continue;
            }
            break;
        }
        // Only control characters (below 0x20) get here. Written by hand: a text of a million
        // line breaks must not cost a million formatted prints.
        static constexpr char HexDigits[] = "0123456789ABCDEF";
        // A carriage return becomes "&#xD;", which a reader keeps instead of normalising it away
        // as a line end.
        out += "&#x";
        if (c >= 0x10) out += HexDigits[c >> 4];
        out += HexDigits[c & 0xF];
        out += ';';
    }
    return out;
}

// Valid UTF-8 of XML characters only: text written as it is.
bool IsXmlText(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // A text past the int32_t range is scanned only in part, and the final comparison then returns
    // false.
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), std::numeric_limits<int32_t>::max()));
    for (int32_t index = 0; index < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0 || !VyrXmlParser::IsXmlCharacter(c)) return false;
    }
    return length == static_cast<int32_t>(text.size());
}

void CheckName(std::string_view name)
{
    if (!VyrXmlParser::IsName(name)) throw std::invalid_argument("Invalid XML name '" + VyrLogText::Outside(name) + "'.");
}

} // namespace

// newLine is written before every node that goes on its own line.
VyrXmlWriter::VyrXmlWriter(std::string newLine) : newLine(std::move(newLine)) {}

std::string VyrXmlWriter::EscapeAttribute(std::string_view value) { return Escape(value, EscapeMode::Attribute); }

std::string VyrXmlWriter::EscapeText(std::string_view text) { return Escape(text, EscapeMode::Text); }

void VyrXmlWriter::WriteDeclaration()
{
    // Any earlier output, even a comment, makes the declaration refused.
    if (!output.empty()) throw std::logic_error("The XML declaration must come first.");
    output += "<?xml version=\"1.0\"?>";
}

void VyrXmlWriter::WriteStartElement(std::string_view name)
{
    CheckName(name);
    // A second top-level element is refused. Comments and processing instructions after the root
    // are still allowed.
    if (open.empty() && rootWritten) throw std::logic_error("An XML document has one root element.");
    BeginChildNode();
    output += '<';
    output += name;
    // An element started inside mixed content inherits mixed, so no line breaks are added inside
    // it either.
    const bool mixed = !open.empty() && open.back().mixed;
    open.push_back(OpenElement{std::string(name), false, false, mixed, {}});
    rootWritten = true;
    startTagOpen = true;
}

void VyrXmlWriter::WriteAttribute(std::string_view name, std::string_view value)
{
    CheckName(name);
    if (!startTagOpen) throw std::logic_error("Attributes belong right after their element's start.");
    auto& attributes = open.back().attributes;
    // Every check runs before anything is appended, so a refused attribute leaves output and the
    // name set unchanged.
    if (attributes.contains(name)) throw std::logic_error("Duplicate attribute '" + std::string(name) + "'.");
    const std::string escaped = EscapeAttribute(value);
    attributes.emplace(name);
    output += ' ';
    output += name;
    output += "=\"";
    output += escaped;
    output += '"';
}

void VyrXmlWriter::WriteText(std::string_view text)
{
    // Escaping comes before BeginText, so invalid text throws before the start tag is closed or
    // the element is marked mixed.
    const std::string escaped = EscapeText(text);
    BeginText();
    output += escaped;
}

void VyrXmlWriter::WriteCData(std::string_view text)
{
    // A CDATA section is not escaped, so "]]>" would end it early.
    if (text.find("]]>") != std::string_view::npos) throw std::invalid_argument("A CDATA section cannot hold ']]>'.");
    if (!IsXmlText(text)) throw std::invalid_argument("The CDATA section is not valid UTF-8 of XML characters.");
    BeginText();
    output += "<![CDATA[";
    output += text;
    output += "]]>";
}

void VyrXmlWriter::WriteComment(std::string_view text)
{
    if (text.find("--") != std::string_view::npos || text.ends_with('-'))
        throw std::invalid_argument("A comment cannot hold '--' or end with '-'.");
    if (!IsXmlText(text)) throw std::invalid_argument("The comment is not valid UTF-8 of XML characters.");
    BeginChildNode();
    output += "<!--";
    output += text;
    output += "-->";
}

void VyrXmlWriter::WriteProcessingInstruction(std::string_view target, std::string_view text)
{
    CheckName(target);
    std::string lower(target);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The comparison ignores case, so "XML" and "Xml" are refused too.
    if (lower == "xml") throw std::invalid_argument("The target 'xml' is reserved for the declaration.");
    if (text.find("?>") != std::string_view::npos) throw std::invalid_argument("A processing instruction cannot hold '?>'.");
    if (!IsXmlText(text)) throw std::invalid_argument("The processing instruction is not valid UTF-8 of XML characters.");
    BeginChildNode();
    output += "<?";
    output += target;
    // The space separates the target from the data only when there is data.
    if (!text.empty()) {
        output += ' ';
        output += text;
    }
    output += "?>";
}

void VyrXmlWriter::WriteEndElement()
{
    if (open.empty()) throw std::logic_error("No element is open.");
    OpenElement& element = open.back();
    if (startTagOpen) {
        // An element with nothing written closes as an empty-element tag, e.g. "<a />".
        output += " />";
        startTagOpen = false;
    } else {
        // The end tag gets its own line at the parent's indentation only when children were put on
        // lines.
        if (element.hasChildNodes && !element.mixed) NewLine(open.size() - 1);
        output += "</";
        output += element.name;
        output += '>';
    }
    open.pop_back();
}

void VyrXmlWriter::WriteElementString(std::string_view name, std::string_view text)
{
    WriteStartElement(name);
    WriteText(text);
    WriteEndElement();
}

void VyrXmlWriter::CloseStartTag()
{
    if (!startTagOpen) return;
    output += '>';
    startTagOpen = false;
}

void VyrXmlWriter::BeginText()
{
    // Text at document level is refused; it would lie outside the root element.
    if (open.empty()) throw std::logic_error("Text belongs inside an element.");
    CloseStartTag();
    open.back().hasContent = true;
    // From here on this element gets no added line breaks or indentation, which would become part
    // of its text.
    open.back().mixed = true;
}

void VyrXmlWriter::BeginChildNode()
{
    CloseStartTag();
    if (open.empty()) {
        // The first top-level node starts the output. Each later one, including the root after a
        // declaration, begins a new line without indentation.
        if (!output.empty()) output += newLine;
        return;
    }
    OpenElement& parent = open.back();
    parent.hasContent = true;
    parent.hasChildNodes = true;
    if (!parent.mixed) NewLine(open.size());
}

void VyrXmlWriter::NewLine(std::size_t depth)
{
    output += newLine;
    // Two spaces per level: depth 2 gives four spaces.
    output.append(2 * depth, ' ');
}

} // namespace libvyrnet

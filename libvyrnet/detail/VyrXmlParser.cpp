#include "detail/VyrXmlParser.h"

#include "detail/VyrLogText.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace libvyrnet {

namespace {

[[noreturn]] void Fail(const std::string& fault) { throw std::runtime_error("The XML text is not well-formed: " + fault); }

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

void CheckCharacters(std::string_view text)
{
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) Fail("the text is too long");
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t index = 0;
    while (index < length) {
        const int32_t start = index;
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0) Fail("invalid UTF-8 at byte " + std::to_string(start));
        if (!VyrXmlParser::IsXmlCharacter(c)) Fail("character U+" + Hex(static_cast<uint32_t>(c)) + " at byte " + std::to_string(start));
    }
}

void AppendUtf8(std::string& out, uint32_t c)
{
    uint8_t bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

void AppendCharacterReference(std::string& out, std::string_view reference)
{
    const bool hex = reference.starts_with("#x");
    const std::string_view digits = reference.substr(hex ? 2 : 1);
    if (digits.empty()) Fail("empty character reference");
    uint32_t value = 0;
    for (char digit : digits) {
        uint32_t d = 0;
        if (digit >= '0' && digit <= '9')
            d = static_cast<uint32_t>(digit - '0');
        else if (hex && digit >= 'a' && digit <= 'f')
            d = static_cast<uint32_t>(digit - 'a' + 10);
        else if (hex && digit >= 'A' && digit <= 'F')
            d = static_cast<uint32_t>(digit - 'A' + 10);
        else
            Fail("malformed character reference '&" + VyrLogText::Outside(reference) + ";'");
        value = value * (hex ? 16 : 10) + d;
        if (value > 0x10FFFF) Fail("character reference beyond U+10FFFF");
    }
    // A reference may only name a character the text could hold itself.
    if (!VyrXmlParser::IsXmlCharacter(static_cast<int32_t>(value))) Fail("character reference to U+" + Hex(value));
    AppendUtf8(out, value);
}

std::string DecodeReferences(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    std::size_t index = 0;
    while (index < raw.size()) {
        const std::size_t ampersand = raw.find('&', index);
        if (ampersand == std::string_view::npos) {
            out.append(raw.substr(index));
            break;
        }
        out.append(raw.substr(index, ampersand - index));
        const std::size_t semicolon = raw.find(';', ampersand + 1);
        if (semicolon == std::string_view::npos) Fail("'&' that starts no reference");
        const std::string_view reference = raw.substr(ampersand + 1, semicolon - ampersand - 1);
        if (reference == "amp")
            out += '&';
        else if (reference == "lt")
            out += '<';
        else if (reference == "gt")
            out += '>';
        else if (reference == "quot")
            out += '"';
        else if (reference == "apos")
            out += '\'';
        else if (reference.starts_with('#'))
            AppendCharacterReference(out, reference);
        else
            Fail("reference to an undeclared entity '&" + VyrLogText::Outside(reference) + ";'");
        index = semicolon + 1;
    }
    return out;
}

// The prefix of a name already checked by CheckQualifiedName ("" for none).
std::string_view Prefix(std::string_view name)
{
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

bool IsNameStartCharacter(int32_t c)
{
    return (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameCharacter(int32_t c)
{
    return IsNameStartCharacter(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

void CheckName(std::string_view name)
{
    if (!VyrXmlParser::IsName(name)) Fail("malformed name '" + VyrLogText::Outside(name) + "'");
}

// A name without a colon, or a prefix and a local part joined by one colon, each a name of its own.
void CheckQualifiedName(std::string_view name)
{
    const std::size_t colon = name.find(':');
    const bool plain = colon == std::string_view::npos && VyrXmlParser::IsName(name);
    const bool qualified = colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos &&
                           VyrXmlParser::IsName(name.substr(0, colon)) && VyrXmlParser::IsName(name.substr(colon + 1));
    if (!plain && !qualified) Fail("malformed qualified name '" + VyrLogText::Outside(name) + "'");
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "1." and digits.
bool IsVersionNumber(std::string_view value)
{
    return value.size() > 2 && value.starts_with("1.") && std::all_of(value.begin() + 2, value.end(), IsDigit);
}

// A letter, then letters, digits, '.', '_' and '-'.
bool IsEncodingName(std::string_view value)
{
    return !value.empty() && IsAsciiLetter(value.front()) && std::all_of(value.begin(), value.end(), [](char c) {
        return IsAsciiLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-';
    });
}

// Blanks alone, as between elements: space, tab, line feed and carriage return.
bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\n\r") == std::string_view::npos; }

// Blanks that are only indentation: neither neighbour is a CDATA section. Blanks beside one belong
// to the text it is part of, as other XML readers read them.
bool IsIndentation(pugi::xml_node text)
{
    return text.type() == pugi::node_pcdata && IsBlank(text.value()) &&
           text.previous_sibling().type() != pugi::node_cdata && text.next_sibling().type() != pugi::node_cdata;
}

constexpr std::string_view XmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view XmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Walks the parsed tree without recursion (nesting depth is the sender's choice), checking each
// node and decoding the references pugixml was told to leave alone. A prefix is looked up in a map
// of the innermost declarations, which each element's end undoes, so no name costs work in
// proportion to the declarations in scope.
class TreeChecker {
public:
    explicit TreeChecker(const VyrXmlParser::Bounds& bounds) : bounds(bounds) {}

    // Checks the tree and takes its indentation out of it.
    void Check(pugi::xml_document& document, std::string_view text)
    {
        CheckDocumentLevel(document, text);
        pugi::xml_node node = document.first_child();
        while (node) {
            Enter(node);
            if (pugi::xml_node child = node.first_child()) {
                node = child;
                continue;
            }
            while (node) {
                const pugi::xml_node next = node.next_sibling();
                const pugi::xml_node parent = node.parent();
                Leave(node);
                if (next) {
                    node = next;
                    break;
                }
                node = parent == document ? pugi::xml_node() : parent;
            }
        }
    }

private:
    static void CheckDocumentLevel(pugi::xml_document& document, std::string_view text)
    {
        int elements = 0;
        for (pugi::xml_node node : document.children()) {
            switch (node.type()) {
            case pugi::node_element: ++elements; break;
            case pugi::node_pcdata:
                if (IsBlank(node.value())) break;
                [[fallthrough]];
            case pugi::node_cdata: Fail("text outside the root element");
            case pugi::node_doctype: Fail("document type declarations are not accepted");
            case pugi::node_declaration:
                if (node != document.first_child()) Fail("XML declaration after the start of the document");
                CheckDeclaration(node, text);
                break;
            default: break;
            }
        }
        if (elements == 0) Fail("no root element");
        if (elements > 1) Fail("more than one root element");
    }

    static void CheckDeclaration(pugi::xml_node declaration, std::string_view text)
    {
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (!text.starts_with("<?xml") || text.size() < 6 || !std::strchr(" \t\r\n", text[5]))
            Fail("XML declaration after the start of the document");
        static constexpr std::string_view order[] = {"version", "encoding", "standalone"};
        std::size_t next = 0;
        for (pugi::xml_attribute attribute : declaration.attributes()) {
            const std::string_view name = attribute.name();
            while (next < std::size(order) && order[next] != name) ++next;
            if (next == std::size(order)) Fail("malformed XML declaration");
            ++next;
        }
        if (!declaration.attribute("version") || declaration.first_attribute().name() != std::string_view("version"))
            Fail("XML declaration without version");
        if (!IsVersionNumber(declaration.attribute("version").value())) Fail("malformed version in the XML declaration");
        if (const pugi::xml_attribute encoding = declaration.attribute("encoding"); encoding && !IsEncodingName(encoding.value()))
            Fail("malformed encoding name in the XML declaration");
        if (const pugi::xml_attribute standalone = declaration.attribute("standalone");
            standalone && std::string_view(standalone.value()) != "yes" && std::string_view(standalone.value()) != "no")
            Fail("standalone in the XML declaration is neither yes nor no");
    }

    void Enter(pugi::xml_node node)
    {
        switch (node.type()) {
        case pugi::node_element: EnterElement(node); return;
        case pugi::node_pcdata: {
            // Judged before references are decoded: a blank given as a reference is text.
            if (IsIndentation(node)) {
                indentation = node;
                return;
            }
            const std::string_view raw = node.value();
            if (raw.find("]]>") != std::string_view::npos) Fail("']]>' in text");
            if (raw.find('&') != std::string_view::npos) node.set_value(DecodeReferences(raw).c_str());
            return;
        }
        case pugi::node_comment: {
            const std::string_view comment = node.value();
            if (comment.find("--") != std::string_view::npos || comment.ends_with('-')) Fail("'--' in a comment");
            return;
        }
        case pugi::node_pi: {
            CheckName(node.name());
            if (std::strchr(node.name(), ':')) Fail("processing instruction target with a colon");
            std::string target = node.name();
            std::transform(target.begin(), target.end(), target.begin(), [](unsigned char c) { return std::tolower(c); });
            if (target == "xml") Fail("XML declaration after the start of the document");
            return;
        }
        case pugi::node_doctype: Fail("document type declarations are not accepted");
        default: return;
        }
    }

    void EnterElement(pugi::xml_node element)
    {
        if (++depth > bounds.Depth) Fail("elements nested deeper than " + std::to_string(bounds.Depth) + " levels");
        CheckQualifiedName(element.name());
        names.clear();
        for (pugi::xml_attribute attribute : element.attributes()) {
            if (names.size() == bounds.Attributes) Fail("more than " + std::to_string(bounds.Attributes) + " attributes on one element");
            const std::string_view name = attribute.name();
            CheckQualifiedName(name);
            names.push_back(name);
            const std::string_view raw = attribute.value();
            if (raw.find('<') != std::string_view::npos) Fail("'<' in the value of attribute '" + VyrLogText::Outside(name) + "'");
            if (raw.find('&') != std::string_view::npos) attribute.set_value(DecodeReferences(raw).c_str());

            const std::string_view prefix = Prefix(name);
            const std::string_view uri = attribute.value();
            if (name == "xmlns" && (uri == XmlNamespace || uri == XmlnsNamespace))
                Fail("default namespace bound to a reserved namespace name");
            if (prefix != "xmlns") continue;
            const std::string_view declared = name.substr(6);
            if (declared == "xmlns" || uri.empty()) Fail("malformed namespace declaration '" + VyrLogText::Outside(name) + "'");
            // The prefix xml and its namespace name belong to each other only; xmlns's name to none.
            if ((declared == "xml") != (uri == XmlNamespace) || uri == XmlnsNamespace)
                Fail("namespace declaration '" + VyrLogText::Outside(name) + "' binds a reserved prefix or namespace name");
            Bind(element, declared, uri);
        }
        std::sort(names.begin(), names.end());
        if (auto duplicate = std::adjacent_find(names.begin(), names.end()); duplicate != names.end())
            Fail("duplicate attribute '" + VyrLogText::Outside(*duplicate) + "'");

        const std::string_view elementPrefix = Prefix(element.name());
        if (elementPrefix == "xmlns") Fail("element name with the prefix xmlns");
        NamespaceOf(elementPrefix);
        CheckExpandedNames();
    }

    // Two attributes with different prefixes may still name the same namespace and local name.
    void CheckExpandedNames()
    {
        expanded.clear();
        for (std::string_view name : names) {
            const std::string_view prefix = Prefix(name);
            if (prefix.empty() || prefix == "xmlns") continue;
            expanded.emplace_back(NamespaceOf(prefix), name.substr(prefix.size() + 1));
        }
        std::sort(expanded.begin(), expanded.end());
        if (auto duplicate = std::adjacent_find(expanded.begin(), expanded.end()); duplicate != expanded.end())
            Fail("two attributes named '" + VyrLogText::Outside(duplicate->second) + "' in one namespace");
    }

    // The views stay valid: they point into the document's names and into values already decoded,
    // which nothing changes again.
    void Bind(pugi::xml_node element, std::string_view prefix, std::string_view uri)
    {
        const auto [innermost, first] = innermostDeclaration.try_emplace(prefix, declarations.size());
        declarations.push_back({element, prefix, uri, first ? NoDeclaration : innermost->second});
        innermost->second = declarations.size() - 1;
    }

    // The namespace name the innermost declaration in scope gives the prefix; fails when none does.
    std::string_view NamespaceOf(std::string_view prefix) const
    {
        if (prefix.empty()) return {};
        if (prefix == "xml") return XmlNamespace;
        const auto innermost = innermostDeclaration.find(prefix);
        if (innermost == innermostDeclaration.end() || innermost->second == NoDeclaration)
            Fail("undeclared prefix '" + VyrLogText::Outside(prefix) + "'");
        return declarations[innermost->second].uri;
    }

    // Undoes the element's own declarations: each prefix is bound as it was outside the element.
    // Takes out a blank text that is indentation, now that the walk is past it.
    void Leave(pugi::xml_node node)
    {
        if (node == indentation) {
            node.parent().remove_child(node);
            return;
        }
        if (node.type() != pugi::node_element) return;
        --depth;
        while (!declarations.empty() && declarations.back().element == node) {
            innermostDeclaration[declarations.back().prefix] = declarations.back().outer;
            declarations.pop_back();
        }
    }

    static constexpr std::size_t NoDeclaration = SIZE_MAX;

    struct Declaration {
        pugi::xml_node element;
        std::string_view prefix;
        std::string_view uri;
        // The declaration of the same prefix that this one hides, or NoDeclaration.
        std::size_t outer;
    };

    const VyrXmlParser::Bounds& bounds;
    std::size_t depth = 0;
    std::vector<std::string_view> names;
    std::vector<std::pair<std::string_view, std::string_view>> expanded;
    // The declarations in scope in document order, so that an element's end finds its own.
    std::vector<Declaration> declarations;
    // Each prefix's innermost declaration in scope (an index into declarations), or NoDeclaration.
    std::unordered_map<std::string_view, std::size_t> innermostDeclaration;
    // The blank text just entered when it is indentation, taken out as the walk leaves it.
    pugi::xml_node indentation;
};

} // namespace

bool VyrXmlParser::IsName(std::string_view name)
{
    if (name.empty() || name.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t index = 0; index < length;) {
        const bool first = index == 0;
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0 || !(first ? IsNameStartCharacter(c) : IsNameCharacter(c))) return false;
    }
    return true;
}

bool VyrXmlParser::IsXmlCharacter(int32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::unique_ptr<pugi::xml_document> VyrXmlParser::Parse(std::string_view text, const Bounds& bounds)
{
    if (text.size() > bounds.Bytes) Fail("longer than " + std::to_string(bounds.Bytes) + " bytes");
    CheckCharacters(text);
    auto document = std::make_unique<pugi::xml_document>();
    // References are left in place for the checker: pugixml would pass undeclared ones through.
    constexpr unsigned options = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol |
                                 pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration |
                                 pugi::parse_doctype | pugi::parse_fragment;
    // Blank text is kept where it may lie beside a CDATA section, for the checker, which takes out
    // what is indentation; without one, all of it is, and pugixml leaves it out at no cost.
    const bool cdata = text.find("<![CDATA[") != std::string_view::npos;
    const pugi::xml_parse_result result = document->load_buffer(text.data(), text.size(),
                                                                 options | (cdata ? pugi::parse_ws_pcdata : 0u),
                                                                 pugi::encoding_utf8);
    if (!result) Fail(std::string(result.description()) + " at byte " + std::to_string(result.offset));
    TreeChecker(bounds).Check(*document, text);
    return document;
}

} // namespace libvyrnet

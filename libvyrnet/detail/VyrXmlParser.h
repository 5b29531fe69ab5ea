#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace libvyrnet {

// The library's one XML parser: pugixml plus the well-formedness rules pugixml leaves out, so a
// text is accepted exactly when it is a well-formed, namespace-well-formed XML 1.0 document.
// Added checks: exactly one root element and no text beside it; no duplicate attribute; valid
// UTF-8 made of XML characters only; '&' only in the five predefined entity references and in
// character references; no '<' in attribute values; no "]]>" in text; comments without "--";
// the declaration, if any, at the very start, with well-formed values; names made of name
// characters; prefixes declared, xml and xmlns never rebound, no two attributes with the same
// namespace and local name; qualified names whose prefix and local part are each names;
// processing-instruction targets without a colon; character references to XML characters only.
// A document type declaration is refused: entities it could declare are never expanded.
class VyrXmlParser {
public:
    VyrXmlParser() = delete;

    // What one text may hold. Reading costs time in proportion to the text; these bounds keep what
    // a sender can make the reader build and walk. A text past any of them is refused.
    struct Bounds {
        std::size_t Bytes;
        // Elements inside one another, the root element counting as one level.
        std::size_t Depth;
        // On one element, namespace declarations included.
        std::size_t Attributes;
    };
    static constexpr Bounds Unbounded{SIZE_MAX, SIZE_MAX, SIZE_MAX};

    // The parsed document, references decoded, line breaks normalised to line feeds. Text of blanks
    // alone is left out as indentation, unless it lies beside a CDATA section, whose text it
    // continues. Throws std::runtime_error naming the first fault.
    static std::unique_ptr<pugi::xml_document> Parse(std::string_view text, const Bounds& bounds = Unbounded);

    // Whether the UTF-8 text is an XML 1.0 name (colons included: qualified names are names too).
    static bool IsName(std::string_view name);

    // Whether a code point is a character that an XML 1.0 text may hold.
    static bool IsXmlCharacter(int32_t c);
};

} // namespace libvyrnet

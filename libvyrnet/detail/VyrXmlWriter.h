#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace libvyrnet {

// Writes an XML text with exact bytes: each element on a line of its own, indented two blanks per
// level; an element holding only text kept on one line with its end tag; an element without
// content in the short form with a blank before "/>"; once text appears in an element, nothing
// more inside it is indented. Misuse (invalid names, text outside the root, a second root,
// invalid UTF-8, a character XML cannot carry such as NUL, U+0001 or U+FFFE) throws, so the
// writer never produces a text that is not well-formed.
class VyrXmlWriter {
public:
    explicit VyrXmlWriter(std::string newLine = "\n");

    // <?xml version="1.0"?>: no encoding. Only as the first thing written.
    void WriteDeclaration();
    void WriteStartElement(std::string_view name);
    // Only right after WriteStartElement or another attribute.
    void WriteAttribute(std::string_view name, std::string_view value);
    // An empty text still ends the short form: the element is written <a></a>.
    void WriteText(std::string_view text);
    // <![CDATA[text]]>: the text exactly as given, which holds no "]]>". Counts as text.
    void WriteCData(std::string_view text);
    void WriteComment(std::string_view text);
    // <?target text?>; the target is a name other than "xml" in any case, the text holds no "?>".
    void WriteProcessingInstruction(std::string_view target, std::string_view text);
    void WriteEndElement();
    void WriteElementString(std::string_view name, std::string_view text);

    // What has been written so far.
    const std::string& ToString() const { return output; }

    // An attribute value inside double quotes: & < > " as entity references; tab, line feed and
    // carriage return as "&#x" + upper-case hex + ";", which every reader gives back as themselves.
    static std::string EscapeAttribute(std::string_view value);
    // Character data: & < > as entity references; carriage return as a character reference, so
    // the text reads back unchanged. A text of blanks alone (space, tab, carriage return, line
    // feed) is written all as character references, since readers may drop it as indentation.
    static std::string EscapeText(std::string_view text);

private:
    // Looks up a string_view without building a string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };

    struct OpenElement {
        std::string name;
        bool hasContent = false;
        bool hasChildNodes = false;
        // Text was written in this element or an enclosing one: no more indentation inside it.
        bool mixed = false;
        // Names written so far, so a duplicate is found at once however many there are.
        std::unordered_set<std::string, NameHash, std::equal_to<>> attributes;
    };

    void CloseStartTag();
    // Starts text or a CDATA section in the innermost open element; nothing inside is indented after it.
    void BeginText();
    // Starts a child node (element, comment, processing instruction) of the innermost open element, or a top-level one.
    void BeginChildNode();
    void NewLine(std::size_t depth);

    std::string newLine;
    std::string output;
    std::vector<OpenElement> open;
    bool startTagOpen = false;
    bool rootWritten = false;
};

} // namespace libvyrnet

#include "VyrSettings.h"

#include "VyrCulture.h"
#include "VyrFailure.h"
#include "VyrLogging.h"
#include "VyrPlatform.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace libvyrnet {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char DirectorySeparator = '\\';
constexpr std::string_view LineBreak = "\r\n";
#else
constexpr char DirectorySeparator = '/';
constexpr std::string_view LineBreak = "\n";
#endif

// Comments and processing instructions are kept so that Save writes them back; a blank-only value
// is kept when it is an element's whole content; fragment mode keeps text beside the root element,
// so that the check below can refuse it instead of the parser dropping it.
constexpr unsigned ParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata_single | pugi::parse_fragment;

// Serialises every load and save of any settings object in the process. Never destroyed, so it
// outlives any object saved during static destruction.
std::recursive_mutex& SettingsClassLock()
{
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

VyrSettings* SettingsInstance = nullptr;

fs::path ToPath(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePtr OpenFile(const fs::path& path, bool write)
{
#ifdef _WIN32
    return FilePtr(_wfopen(path.c_str(), write ? L"wb" : L"rb"), &std::fclose);
#else
    return FilePtr(std::fopen(path.c_str(), write ? "wb" : "rb"), &std::fclose);
#endif
}

[[noreturn]] void ThrowSystemError(std::error_code code, const std::string& path)
{
    throw std::system_error(code, path);
}

std::error_code LastError() { return {errno, std::generic_category()}; }

std::string ReadWholeFile(const std::string& path)
{
    FilePtr file = OpenFile(ToPath(path), false);
    if (!file) ThrowSystemError(LastError(), path);
    std::string bytes;
    char chunk[4096];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, count);
    if (std::ferror(file.get())) ThrowSystemError(LastError(), path);
    return bytes;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 for an invalid sequence.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& code)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        minimum = 0x80;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        minimum = 0x800;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        minimum = 0x10000;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool IsXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Valid UTF-8 made only of characters that XML 1.0 can carry.
bool IsXmlText(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        char32_t code;
        size_t length = DecodeUtf8(text, i, code);
        if (length == 0 || !IsXmlChar(code)) return false;
        i += length;
    }
    return true;
}

bool IsNameStartChar(char32_t c)
{
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c)
{
    return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// An element name without prefix or namespace.
bool IsLocalName(std::string_view name)
{
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size();) {
        char32_t code;
        size_t length = DecodeUtf8(name, i, code);
        if (length == 0 || !(i == 0 ? IsNameStartChar(code) : IsNameChar(code))) return false;
        i += length;
    }
    return true;
}

// Next node of a depth-first walk of the subtree under top; iterative, so that deeply nested
// files cannot exhaust the stack.
pugi::xml_node NextInTree(pugi::xml_node node, pugi::xml_node top)
{
    if (node.first_child()) return node.first_child();
    while (node != top) {
        if (node.next_sibling()) return node.next_sibling();
        node = node.parent();
    }
    return {};
}

// The parser takes some texts that are not well-formed XML: several root elements, text beside the
// root, repeated attributes, bytes that are not UTF-8, characters XML forbids.
void CheckWellFormed(const pugi::xml_document& document, const std::string& path)
{
    auto fail = [&](const std::string& reason) { throw std::runtime_error(path + ": " + reason); };
    int roots = 0;
    for (pugi::xml_node node : document.children()) {
        if (node.type() == pugi::node_element) ++roots;
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) fail("text outside the root element");
    }
    if (roots != 1) fail("the document must have exactly one root element");
    for (pugi::xml_node node = document.first_child(); node; node = NextInTree(node, document)) {
        if (!IsXmlText(node.name()) || !IsXmlText(node.value())) fail("invalid character");
        std::set<std::string_view> names;
        for (pugi::xml_attribute attribute : node.attributes()) {
            if (!names.insert(attribute.name()).second) fail(std::string("duplicate attribute ") + attribute.name());
            if (!IsXmlText(attribute.name()) || !IsXmlText(attribute.value())) fail("invalid character");
        }
    }
}

bool IsText(pugi::xml_node node)
{
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// All text inside the element, joined in document order.
std::string InnerText(pugi::xml_node element)
{
    std::string text;
    for (pugi::xml_node node = element.first_child(); node; node = NextInTree(node, element)) {
        if (IsText(node)) text += node.value();
    }
    return text;
}

bool HasText(pugi::xml_node element)
{
    for (pugi::xml_node child : element.children()) {
        if (IsText(child)) return true;
    }
    return false;
}

void Escape(std::string& out, std::string_view text, bool attribute)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\r': out += "&#xD;"; break;
        case '\n': out += attribute ? "&#xA;" : "\n"; break;
        case '\t': out += attribute ? "&#x9;" : "\t"; break;
        default: out += c;
        }
    }
}

} // namespace

VyrSettings& VyrSettings::GetInstance()
{
    std::scoped_lock lock(SettingsClassLock());
    if (!SettingsInstance) {
        // Never destroyed: readers may ask for it from any thread until the process ends.
        SettingsInstance =
            new VyrSettings(VyrPlatform::GetInstance().GetStoragePath() + DirectorySeparator + "settings.xml");
    }
    return *SettingsInstance;
}

VyrSettings::VyrSettings(std::string path) : SettingsPath(std::move(path))
{
    std::scoped_lock lock(SettingsClassLock());
    try {
        Load();
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrSettings.New");
        SettingsDocument.reset();
    }
    SettingsRoot = SettingsDocument.document_element();
    if (!SettingsRoot) SettingsRoot = SettingsDocument.append_child("Settings");
}

void VyrSettings::Load()
{
    std::error_code error;
    bool exists = fs::exists(ToPath(SettingsPath), error);
    if (!exists && !error) return;
    std::string bytes = ReadWholeFile(SettingsPath);
    pugi::xml_parse_result result =
        SettingsDocument.load_buffer(bytes.data(), bytes.size(), ParseOptions, pugi::encoding_auto);
    if (!result) {
        throw std::runtime_error(SettingsPath + ": " + result.description() + " at offset " +
                                 std::to_string(result.offset));
    }
    CheckWellFormed(SettingsDocument, SettingsPath);
}

pugi::xml_node VyrSettings::FindKey(std::string_view key) const
{
    for (pugi::xml_node child = SettingsRoot.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && key == child.name()) return child;
    }
    return {};
}

std::string VyrSettings::GetString(std::string_view key, std::string_view defaultValue)
{
    std::scoped_lock lock(SettingsLock);
    pugi::xml_node element = FindKey(key);
    if (!element) return std::string(defaultValue);
    return InnerText(element);
}

int32_t VyrSettings::GetInteger(std::string_view key, int32_t defaultValue)
{
    std::string text = GetString(key, "");
    if (text.empty()) return defaultValue;
    return VyrCulture::TryParseInt32(text).value_or(defaultValue);
}

void VyrSettings::SetString(std::string_view key, std::string_view value)
{
    std::scoped_lock lock(SettingsLock);
    std::string name(key);
    if (!IsLocalName(name)) throw std::invalid_argument("Invalid settings key '" + name + "'");
    // Checked here, so that the document always stays one that Save can write and a load read back.
    if (!IsXmlText(value)) throw std::invalid_argument("The value of '" + name + "' holds a character that XML cannot carry");
    pugi::xml_node element = FindKey(key);
    if (!element) element = SettingsRoot.append_child(name.c_str());
    while (element.first_child()) element.remove_child(element.first_child());
    if (!value.empty()) element.append_child(pugi::node_pcdata).set_value(value.data(), value.size());
}

// The file format: declaration without encoding, every node on a line of its own, two blanks per
// level; an element holding text keeps its whole content on its line, where blanks would change it.
std::string VyrSettings::ToText() const
{
    std::string out = "<?xml version=\"1.0\"?>";
    out += LineBreak;
    int depth = 0;
    pugi::xml_node inlineElement; // the element whose content is being written on one line
    auto lineStart = [&] {
        if (!inlineElement) out.append(2 * depth, ' ');
    };
    auto lineEnd = [&] {
        if (!inlineElement) out += LineBreak;
    };
    pugi::xml_node node = SettingsDocument.first_child();
    while (node) {
        lineStart();
        switch (node.type()) {
        case pugi::node_element:
            out += '<';
            out += node.name();
            for (pugi::xml_attribute attribute : node.attributes()) {
                out += ' ';
                out += attribute.name();
                out += "=\"";
                Escape(out, attribute.value(), true);
                out += '"';
            }
            if (node.first_child()) {
                out += '>';
                if (!inlineElement && HasText(node)) {
                    inlineElement = node;
                } else {
                    lineEnd();
                }
                ++depth;
                node = node.first_child();
                continue;
            }
            out += " />";
            break;
        case pugi::node_pcdata:
            Escape(out, node.value(), false);
            break;
        case pugi::node_cdata:
            out += "<![CDATA[";
            out += node.value();
            out += "]]>";
            break;
        case pugi::node_comment:
            out += "<!--";
            out += node.value();
            out += "-->";
            break;
        case pugi::node_pi:
            out += "<?";
            out += node.name();
            if (*node.value()) {
                out += ' ';
                out += node.value();
            }
            out += "?>";
            break;
        default:
            break;
        }
        lineEnd();
        // Close every element that this node ended, then go on with the next sibling.
        while (node && !node.next_sibling()) {
            node = node.parent();
            if (node.type() != pugi::node_element) return out;
            --depth;
            lineStart();
            out += "</";
            out += node.name();
            out += '>';
            if (node == inlineElement) inlineElement = {};
            lineEnd();
        }
        node = node.next_sibling();
    }
    return out;
}

void VyrSettings::Save()
{
    std::scoped_lock classLock(SettingsClassLock());
    std::scoped_lock lock(SettingsLock);
    std::string text = ToText();

    // A fresh name per save: two processes saving at once never write into the same new file.
    fs::path target = ToPath(SettingsPath);
    fs::path temporary = target;
    temporary += "." + std::to_string(std::random_device{}()) + ".tmp";

    auto fail = [&](std::error_code code) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        ThrowSystemError(code, SettingsPath);
    };
    {
        FilePtr file = OpenFile(temporary, true);
        if (!file) ThrowSystemError(LastError(), SettingsPath);
        std::setvbuf(file.get(), nullptr, _IOFBF, 4096);
        if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) fail(LastError());
        if (std::fflush(file.get()) != 0) fail(LastError());
#ifdef _WIN32
        if (_commit(_fileno(file.get())) != 0) fail(LastError());
#else
        if (fsync(fileno(file.get())) != 0) fail(LastError());
#endif
        if (std::fclose(file.release()) != 0) fail(LastError());
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error) fail(error);
}

} // namespace libvyrnet

#include "VyrSettings.h"

#include "VyrCulture.h"
#include "VyrFailure.h"
#include "detail/VyrLogText.h"
#include "detail/VyrTemporaryFile.h"
#include "VyrLogging.h"
#include "VyrPlatform.h"
#include "detail/VyrXmlParser.h"
#include "detail/VyrUtils.h"
#include "detail/VyrXmlWriter.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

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

// Serialises every load and save of any settings object in the process. Never destroyed, so it
// outlives any object saved during static destruction.
std::recursive_mutex& SettingsClassLock()
{
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

VyrSettings* SettingsInstance = nullptr;

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePtr OpenForReading(const fs::path& path)
{
    // Not inherited by the programs this process starts (N, e).
#ifdef _WIN32
    return FilePtr(_wfopen(path.c_str(), L"rbN"), &std::fclose);
#else
    return FilePtr(std::fopen(path.c_str(), "rbe"), &std::fclose);
#endif
}

std::error_code LastError()
{
    return {errno, std::generic_category()};
}

[[noreturn]] void ThrowSystemError(std::error_code code, const std::string& path)
{
    throw std::system_error(code, path);
}

std::string ReadWholeFile(const std::string& path)
{
    FilePtr file = OpenForReading(VyrUtils::PathFromUTF8(path));
    if (!file)
        ThrowSystemError(LastError(), path);
    std::string bytes;
    char chunk[4096];
    std::size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        bytes.append(chunk, count);
    if (std::ferror(file.get()))
        ThrowSystemError(LastError(), path);
    return bytes;
}

// The bytes, in the named encoding, as UTF-8; a byte sequence the encoding does not have fails.
std::string ConvertToUtf8(std::string_view bytes, const std::string& encoding)
{
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("The settings file is too large.");
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(encoding.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status))
        throw std::runtime_error("Unknown encoding '" + VyrLogText::Outside(encoding) + "'");
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    const auto length = static_cast<int32_t>(bytes.size());
    const int32_t needed = ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR)
        status = U_ZERO_ERROR;
    std::vector<UChar> text(static_cast<std::size_t>(needed) + 1);
    ucnv_toUChars(converter.get(), text.data(), needed + 1, bytes.data(), length, &status);
    if (U_FAILURE(status))
        throw std::runtime_error("The settings file is not valid " + VyrLogText::Outside(encoding));
    std::string utf8;
    icu::UnicodeString(false, text.data(), needed).toUTF8String(utf8);
    return utf8;
}

// The encoding named in the XML declaration at the start of the bytes, or "" when none is named.
std::string DeclaredEncoding(std::string_view bytes)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // A blank follows the target of the declaration; any other character makes it a processing
    // instruction whose target only starts with "xml".
    if (!bytes.starts_with("<?xml") || bytes.size() < 6 || !isBlank(bytes[5]))
        return {};
    const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
    for (std::size_t at = declaration.find("encoding"); at != std::string_view::npos;
         at = declaration.find("encoding", at + 1)) {
        if (!isBlank(declaration[at - 1]))
            continue;
        std::size_t index = at + 8;
        while (index < declaration.size() && isBlank(declaration[index]))
            ++index;
        if (index == declaration.size() || declaration[index] != '=')
            continue;
        ++index;
        while (index < declaration.size() && isBlank(declaration[index]))
            ++index;
        if (index == declaration.size() || (declaration[index] != '"' && declaration[index] != '\''))
            continue;
        const std::size_t end = declaration.find(declaration[index], index + 1);
        if (end == std::string_view::npos)
            return {};
        return std::string(declaration.substr(index + 1, end - index - 1));
    }
    return {};
}

// The file's text as UTF-8: a byte-order mark, else the encoding that the XML declaration names,
// says how its bytes are to be read; with neither they are UTF-8.
std::string DecodeFile(const std::string& bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t signatureLength = 0;
    const auto probe = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), 4));
    if (const char* signature = ucnv_detectUnicodeSignature(bytes.data(), probe, &signatureLength, &status)) {
        const std::string_view rest = std::string_view(bytes).substr(static_cast<std::size_t>(signatureLength));
        return std::string(signature) == "UTF-8" ? std::string(rest) : ConvertToUtf8(rest, signature);
    }
    const std::string encoding = DeclaredEncoding(bytes);
    if (encoding.empty() || ucnv_compareNames(encoding.c_str(), "UTF-8") == 0)
        return bytes;
    return ConvertToUtf8(bytes, encoding);
}

// An element name without prefix or namespace.
bool IsKeyName(std::string_view name)
{
    return VyrXmlParser::IsName(name) && name.find(':') == std::string_view::npos;
}

// Text made only of characters that an XML file can carry and give back.
bool IsXmlText(std::string_view text)
{
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t index = 0; index < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0 || !VyrXmlParser::IsXmlCharacter(c))
            return false;
    }
    return true;
}

bool IsText(pugi::xml_node node)
{
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Next node of a depth-first walk of the subtree under top; iterative, so that deeply nested
// files cannot exhaust the stack.
pugi::xml_node NextInTree(pugi::xml_node node, pugi::xml_node top)
{
    if (node.first_child())
        return node.first_child();
    while (node != top) {
        if (node.next_sibling())
            return node.next_sibling();
        node = node.parent();
    }
    return {};
}

// All text inside the element, joined in document order.
std::string InnerText(pugi::xml_node element)
{
    std::string text;
    for (pugi::xml_node node = element.first_child(); node; node = NextInTree(node, element)) {
        if (IsText(node))
            text += node.value();
    }
    return text;
}

// Far beyond any settings file (a root and its keys), near enough that the recursive freeing and
// the indentation of a save stay small.
constexpr int MaxDepth = 100;

void CheckDepth(const pugi::xml_document& document)
{
    int depth = 0;
    for (pugi::xml_node node = document.first_child(); node;) {
        if (node.first_child()) {
            if (++depth > MaxDepth)
                throw std::runtime_error("elements nested deeper than " + std::to_string(MaxDepth) + " levels");
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (node)
            node = node.next_sibling();
    }
}

void CheckKey(std::string_view key)
{
    if (!IsKeyName(key))
        throw std::invalid_argument("Invalid settings key '" + std::string(key) + "'");
}

bool WritableOrMissing(const fs::path& path)
{
#ifdef _WIN32
    return _waccess(path.c_str(), 2) == 0 || errno == ENOENT;
#else
    return ::access(path.c_str(), W_OK) == 0 || errno == ENOENT;
#endif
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
    if (!SettingsDocument)
        SettingsDocument = std::make_unique<pugi::xml_document>();
    SettingsRoot = SettingsDocument->document_element();
    if (!SettingsRoot)
        SettingsRoot = SettingsDocument->append_child("Settings");
}

void VyrSettings::Load()
{
    std::error_code error;
    const bool exists = fs::exists(VyrUtils::PathFromUTF8(SettingsPath), error);
    if (!exists && !error)
        return;
    const std::string text = DecodeFile(ReadWholeFile(SettingsPath));
    try {
        SettingsDocument = VyrXmlParser::Parse(text);
        CheckDepth(*SettingsDocument);
    } catch (const std::runtime_error& failure) {
        throw std::runtime_error(SettingsPath + ": " + failure.what());
    }
}

pugi::xml_node VyrSettings::FindKey(std::string_view key) const
{
    for (pugi::xml_node child = SettingsRoot.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && key == child.name())
            return child;
    }
    return {};
}

std::string VyrSettings::GetString(std::string_view key, std::string_view defaultValue)
{
    CheckKey(key);
    std::scoped_lock lock(SettingsLock);
    const pugi::xml_node element = FindKey(key);
    if (!element)
        return std::string(defaultValue);
    return InnerText(element);
}

int32_t VyrSettings::GetInteger(std::string_view key, int32_t defaultValue)
{
    const std::string text = GetString(key, "");
    if (text.empty())
        return defaultValue;
    return VyrCulture::TryParseInt32(text).value_or(defaultValue);
}

void VyrSettings::SetString(std::string_view key, std::string_view value)
{
    CheckKey(key);
    const std::string name(key);
    // Refused here, so that the document always stays one that Save can write and a load read back.
    if (!IsXmlText(value))
        throw std::invalid_argument("The value of '" + name + "' holds a character that XML cannot carry");
    std::scoped_lock lock(SettingsLock);
    pugi::xml_node element = FindKey(key);
    if (!element)
        element = SettingsRoot.append_child(name.c_str());
    while (element.first_child())
        element.remove_child(element.first_child());
    element.append_child(pugi::node_pcdata).set_value(std::string(value).c_str());
}

// The file format: a declaration without encoding, then the document, one element a line. The
// declaration of a loaded file is not written back (it may name another encoding).
std::string VyrSettings::ToText() const
{
    VyrXmlWriter writer{std::string(LineBreak)};
    writer.WriteDeclaration();
    const pugi::xml_node top = *SettingsDocument;
    pugi::xml_node node = top.first_child();
    while (node) {
        switch (node.type()) {
        case pugi::node_element:
            writer.WriteStartElement(node.name());
            for (const pugi::xml_attribute attribute : node.attributes())
                writer.WriteAttribute(attribute.name(), attribute.value());
            break;
        case pugi::node_pcdata:
            writer.WriteText(node.value());
            break;
        // Kept a section: its text may be blanks only, which plain text would not carry back.
        case pugi::node_cdata:
            writer.WriteCData(node.value());
            break;
        case pugi::node_comment:
            writer.WriteComment(node.value());
            break;
        case pugi::node_pi:
            writer.WriteProcessingInstruction(node.name(), node.value());
            break;
        default:
            break;
        }
        if (node.type() == pugi::node_element && node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Close the elements this node ends, then go on with the next sibling.
        if (node.type() == pugi::node_element)
            writer.WriteEndElement();
        while (!node.next_sibling()) {
            node = node.parent();
            if (node == top)
                return writer.ToString();
            writer.WriteEndElement();
        }
        node = node.next_sibling();
    }
    return writer.ToString();
}

void VyrSettings::Save()
{
    std::scoped_lock classLock(SettingsClassLock());
    std::scoped_lock lock(SettingsLock);
    const std::string text = ToText();

    // The new file takes the place of the file the path names: through a link to the linked file,
    // so the link stays, and with the old file's owner and permissions, so only the content changes.
    fs::path target = VyrUtils::PathFromUTF8(SettingsPath);
    std::error_code error;
    if (fs::is_symlink(target, error)) {
        const fs::path linked = fs::weakly_canonical(target, error);
        if (!error)
            target = linked;
    }
    // Replacing the file needs only the folder's permission; a file its user may not write stays.
    if (!WritableOrMissing(target))
        ThrowSystemError(LastError(), SettingsPath);
    VyrTemporaryFile::RemoveStale(target);
    VyrTemporaryFile temporary(target);
    temporary.Write(text);
    temporary.ReplaceTarget();
}

} // namespace libvyrnet

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace libvyrnet {

// A settings file: one root element, one child element per key, the value as the element's text.
// The file is read once, at construction; reads and changes touch only the in-memory document until
// Save writes it back whole.
class VyrSettings {
public:
    // The library's shared file "settings.xml" in the storage folder, loaded on first use.
    // Failures reach the caller and the next call tries again.
    static VyrSettings& GetInstance();

    // Loads the file when it exists. Never fails on the file's content: an unreadable or
    // not well-formed file, or one nested deeper than any settings file, is logged and the object
    // starts with an empty "Settings" root.
    explicit VyrSettings(std::string path);

    VyrSettings(const VyrSettings&) = delete;
    VyrSettings& operator=(const VyrSettings&) = delete;

    // The text of the first child element named key; an element present but empty gives "".
    // A key that is no element name fails, as it does for SetString.
    std::string GetString(std::string_view key, std::string_view defaultValue);

    // The key's value as a current-culture decimal number, else the default.
    int32_t GetInteger(std::string_view key, int32_t defaultValue);

    // Sets the first element named key (appending it when missing) to the value, in memory only.
    void SetString(std::string_view key, std::string_view value);

    // Writes the whole document to the path. It goes to a new file next to the old one that then
    // replaces it in one step, so whatever fails (a full disk, a killed process) the file holds its
    // old or its new content, never a part; the new file gets the old one's owner, group and
    // permissions. New files that killed saves left behind are removed. A file its user may not
    // write is refused, and so is a save in a folder that allows no new file (std::system_error
    // naming the folder; the file stays as it was). Creates no folder; failures reach the caller.
    void Save();

private:
    void Load();
    pugi::xml_node FindKey(std::string_view key) const;
    std::string ToText() const;

    std::mutex SettingsLock;
    const std::string SettingsPath;
    std::unique_ptr<pugi::xml_document> SettingsDocument;
    pugi::xml_node SettingsRoot;
};

} // namespace libvyrnet

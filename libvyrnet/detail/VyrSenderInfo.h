#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace libvyrnet {

// What a sender says of itself. Each field is absent when the document does not carry it.
class VyrSenderInfo {
public:
    // Reads the root element's ProductName, Manufacturer and Version attributes, whatever the
    // root's name; absent when the text does not parse (TryParse logs it).
    static std::optional<VyrSenderInfo> FromXML(std::string_view text);

    std::optional<std::string> ProductName;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Version;
};

} // namespace libvyrnet

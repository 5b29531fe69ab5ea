#pragma once

#include <pugixml.hpp>

#include <memory>
#include <string_view>

namespace libvyrnet {

class VyrMetadataUtils {
public:
    VyrMetadataUtils() = delete;

    // The document, or null for a text that is not well-formed XML (empty included); that text is
    // logged as "Invalid XML: " + text under "VyrMetadata". Never throws. Each call makes its own
    // document, so it may run on any thread.
    static std::unique_ptr<pugi::xml_document> TryParse(std::string_view text) noexcept;
};

} // namespace libvyrnet

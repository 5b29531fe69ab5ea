#pragma once

#include "detail/VyrXmlParser.h"

#include <pugixml.hpp>

#include <memory>
#include <string_view>

namespace libvyrnet {

class VyrMetadataUtils {
public:
    VyrMetadataUtils() = delete;

    // The document, or null for a text that is not well-formed XML (empty included); that text is
    // logged as "Invalid XML: " + text under "VyrMetadata", through the peer's repeated-event log
    // while a VyrRepeatedLog::Scope is in force. Never throws. Each call makes its own
    // document, so it may run on any thread.
    static std::unique_ptr<pugi::xml_document> TryParse(std::string_view text) noexcept;

    // The control texts read here (redirect, sender information, quality request, address
    // document) are one element with at most three attributes, or three levels of elements without
    // attributes; a metadata connection carries at most 1 MB. No text a peer or server has a reason
    // to send comes near these bounds; a text past them is refused.
    static constexpr VyrXmlParser::Bounds ControlTextBounds{1 << 20, 32, 64};
};

} // namespace libvyrnet

#include "detail/VyrMetadataUtils.h"

#include "detail/VyrLogText.h"
#include "detail/VyrRepeatedLog.h"
#include "detail/VyrXmlParser.h"

#include <exception>
#include <string>

namespace libvyrnet {

std::unique_ptr<pugi::xml_document> VyrMetadataUtils::TryParse(std::string_view text) noexcept
{
    try {
        return VyrXmlParser::Parse(text, ControlTextBounds);
    } catch (const std::exception&) {
    }
    try {
        VyrRepeatedLog::WriteCurrent("Invalid XML", VyrLogText::Outside(text), "VyrMetadata");
    } catch (const std::exception&) {
        // Only the message's own allocation can fail here; the caller still gets its answer.
    }
    return nullptr;
}

} // namespace libvyrnet

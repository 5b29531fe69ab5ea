/*
 * Parses a sender's self-description within the shared control-text bounds and copies three
 * attributes of the root element. Each stays absent when missing.
 */
#include "detail/VyrSenderInfo.h"

#include "detail/VyrMetadataUtils.h"

namespace libvyrnet {

namespace {

std::optional<std::string> AttributeValue(const pugi::xml_node& element, const char* name)
{
    const pugi::xml_attribute attribute = element.attribute(name);
    // nullopt tells a missing attribute apart from one that is present but empty.
    if (!attribute) return std::nullopt;
    return std::string(attribute.value());
}

} // namespace

std::optional<VyrSenderInfo> VyrSenderInfo::FromXML(std::string_view text)
{
    const auto document = VyrMetadataUtils::TryParse(text);
    if (!document) return std::nullopt;
    const pugi::xml_node root = document->document_element();
    // A parsed document without a root element gives no info either.
    if (!root) return std::nullopt;
    VyrSenderInfo info;
    info.ProductName = AttributeValue(root, "ProductName");
    info.Manufacturer = AttributeValue(root, "Manufacturer");
    info.Version = AttributeValue(root, "Version");
    return info;
}

} // namespace libvyrnet

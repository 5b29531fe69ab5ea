#include "VyrRedirect.h"

#include "VyrMetadata.h"
#include "VyrMetadataUtils.h"
#include "VyrXmlWriter.h"

#include <exception>

namespace libvyrnet {

std::string VyrRedirect::ToXML(std::optional<std::string_view> address)
{
    VyrXmlWriter writer;
    writer.WriteStartElement("VyrRedirect");
    writer.WriteAttribute("NewAddress", address.value_or(std::string_view()));
    writer.WriteEndElement();
    return writer.ToString();
}

std::optional<std::string> VyrRedirect::FromXML(std::string_view text) noexcept
{
    try {
        const auto document = VyrMetadataUtils::TryParse(text);
        if (!document) return std::nullopt;
        const pugi::xml_attribute attribute = document->document_element().attribute("NewAddress");
        if (!attribute) return std::nullopt;
        return std::string(attribute.value());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::unique_ptr<VyrMetadata> VyrRedirect::CreateRedirectMetadata() const
{
    std::scoped_lock lock(AddressLock);
    const bool upstream = UpstreamAddress && !UpstreamAddress->empty();
    return std::make_unique<VyrMetadata>(ToXML(upstream ? UpstreamAddress : RedirectAddress));
}

} // namespace libvyrnet

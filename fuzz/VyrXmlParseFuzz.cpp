// Arbitrary texts through the library's one XML parse routine. A document it accepts must survive
// being written again: the root's attributes and its own text (its text and CDATA children, blanks
// beside a CDATA section included), escaped by the writer, parse back unchanged.
#include "VyrLogging.h"
#include "detail/VyrMetadataUtils.h"
#include "detail/VyrXmlWriter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace libvyrnet;

namespace {

std::string OwnText(pugi::xml_node element)
{
    std::string text;
    for (pugi::xml_node node : element.children())
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VyrLogging::SetFilename("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = VyrMetadataUtils::TryParse(text);
    if (!document) return 0;
    const pugi::xml_node root = document->document_element();
    if (!root) abort();

    VyrXmlWriter writer;
    writer.WriteStartElement("r");
    int index = 0;
    for (pugi::xml_attribute attribute : root.attributes()) writer.WriteAttribute("a" + std::to_string(index++), attribute.value());
    const std::string own = OwnText(root);
    writer.WriteText(own);
    writer.WriteEndElement();

    const auto again = VyrMetadataUtils::TryParse(writer.ToString());
    if (!again) abort();
    pugi::xml_attribute copied = again->document_element().first_attribute();
    for (pugi::xml_attribute attribute : root.attributes()) {
        // Tabs and line breaks in attribute values are written as references, so they come back.
        if (!copied || std::string_view(attribute.value()) != copied.value()) abort();
        copied = copied.next_attribute();
    }
    if (OwnText(again->document_element()) != own) abort();
    return 0;
}

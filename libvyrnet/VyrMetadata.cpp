/*
 * Builds metadata items: plain texts, texts received with a peer's end point and timestamp, and
 * the fixed tally texts.
 */
#include "VyrMetadata.h"

#include "detail/VyrControlTexts.h"

namespace libvyrnet {

VyrMetadata::VyrMetadata(std::string xml) : XML(std::move(xml)) {}

VyrMetadata::VyrMetadata(std::string xml, std::optional<asio::ip::tcp::endpoint> endpoint, int64_t timestamp)
    : XML(std::move(xml)), Endpoint(std::move(endpoint)), timestamp(timestamp)
{
}

std::unique_ptr<VyrMetadata> VyrMetadata::FromTally(VyrTally tally)
{
    // Any pair other than the three exact ones below, such as {1,1} or {2,0}, gets this text.
    std::string_view text = VyrControlTexts::TallyPreviewProgram;
    if (tally == VyrTally{0, 0})
        text = VyrControlTexts::TallyNone;
    else if (tally == VyrTally{1, 0})
        text = VyrControlTexts::TallyPreview;
    else if (tally == VyrTally{0, 1})
        text = VyrControlTexts::TallyProgram;
    return std::make_unique<VyrMetadata>(std::string(text));
}

} // namespace libvyrnet

/*
 * Appends each item's encoded frame to one shared buffer, which SendTo hands to the channel as a
 * single send before emptying the batch.
 */
#include "detail/VyrMetadataBatch.h"

#include "detail/VyrChannel.h"
#include "VyrMetadata.h"

namespace libvyrnet {

void VyrMetadataBatch::Add(const VyrMetadata& item)
{
    const std::shared_ptr<const std::vector<uint8_t>> frame = VyrChannel::EncodeMetadata(item);
    // An item that EncodeMetadata gives no frame for is skipped.
    if (!frame) return;
    if (!Bytes) Bytes = std::make_shared<std::vector<uint8_t>>();
    Bytes->insert(Bytes->end(), frame->begin(), frame->end());
}

void VyrMetadataBatch::SendTo(VyrChannel& channel)
{
    if (!Bytes) return;
    channel.SendEncoded(std::move(Bytes));
    Bytes.reset();
}

} // namespace libvyrnet

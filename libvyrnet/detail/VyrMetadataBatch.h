#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace libvyrnet {

class VyrChannel;
class VyrMetadata;

// Several metadata frames sent to one connection as one send: a greeting or a handshake of a few
// texts costs one system call and one send record instead of one each.
class VyrMetadataBatch {
public:
    // An item longer than a frame may be is left out, as a send of it alone would be.
    void Add(const VyrMetadata& item);
    // Sends the frames added so far, in order, and empties the batch; nothing when it is empty.
    void SendTo(VyrChannel& channel);

private:
    std::shared_ptr<std::vector<uint8_t>> Bytes;
};

} // namespace libvyrnet

#pragma once

#include "VyrFrameBase.h"
#include "VyrTally.h"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace libvyrnet {

// One metadata text. An item made in this process has timestamp 0 and no end point; one received
// on a connection carries the peer's end point and the timestamp of the frame that brought it.
class VyrMetadata : public VyrFrameBase {
public:
    explicit VyrMetadata(std::string xml);
    VyrMetadata(std::string xml, std::optional<asio::ip::tcp::endpoint> endpoint, int64_t timestamp);

    // One of the four fixed tally texts; any value other than 0 or 1 counts as on.
    static std::unique_ptr<VyrMetadata> FromTally(VyrTally tally);

    VyrFrameType FrameType() const override { return VyrFrameType::Metadata; }
    int64_t Timestamp() const override { return timestamp; }
    void SetTimestamp(int64_t value) override { timestamp = value; }

    std::string XML;
    std::optional<asio::ip::tcp::endpoint> Endpoint;

private:
    int64_t timestamp = 0;
};

} // namespace libvyrnet

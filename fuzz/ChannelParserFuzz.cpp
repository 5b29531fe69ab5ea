// Feeds arbitrary byte streams through a connection's stream parser, in receives of sizes the
// input chooses, with a consumer that gives every other queued frame back at once.
#include "detail/VyrChannelParser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace libvyrnet;

namespace {

struct FuzzSink : VyrChannelParser::Sink {
    explicit FuzzSink(VyrChannelParser& parser) : Parser(parser) {}

    bool ProcessMetadata(VyrFrame& frame) override
    {
        if (frame.FrameType() != VyrFrameType::Metadata) return false;
        // Touch every payload byte, so a window outside the received bytes shows up.
        for (int32_t i = 0; i < frame.Data->Length; ++i) Sum += frame.Data->Buffer.at(static_cast<size_t>(frame.Data->Offset + i));
        return true;
    }
    void QueueFrame(std::unique_ptr<VyrFrame> frame) override
    {
        if (++Queued % 2 == 0)
            Parser.FramePool().Return(std::move(frame));
        else
            Loaned.push_back(std::move(frame));
    }
    void ProtocolFailure(const std::string&) override { Failed = true; }
    bool Stopped() override { return false; }

    VyrChannelParser& Parser;
    std::vector<std::unique_ptr<VyrFrame>> Loaned;
    unsigned Sum = 0;
    unsigned Queued = 0;
    bool Failed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // The first byte picks the receive size and the buffer: a small buffer makes full buffers and
    // frames too long for it reachable, a large one frames read straight into their payloads.
    const size_t chunk = 1 + data[0] % 97;
    const int32_t bufferSize = (data[0] & 0x80) != 0 ? 131072 : 4096;
    ++data;
    --size;
    VyrChannelParser parser(bufferSize, 4, 16);
    FuzzSink sink(parser);
    while (size > 0) {
        const auto window = parser.Window();
        if (window.empty()) break; // the connection would end here: a receive with no room reads nothing
        const size_t count = std::min({chunk, size, window.size()});
        std::memcpy(window.data(), data, count);
        data += count;
        size -= count;
        if (!parser.Consume(static_cast<int32_t>(count), sink)) break;
        if (sink.Loaned.size() > 2) sink.Loaned.clear();
    }
    parser.Release();
    return 0;
}

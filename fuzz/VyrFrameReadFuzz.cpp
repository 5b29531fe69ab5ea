// Feeds arbitrary bytes to the frame reader as a connection would (header, extended header,
// payload) and checks that a frame it accepts writes back to the very same bytes.
#include "VyrFrame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

using libvyrnet::VyrBuffer;
using libvyrnet::VyrFrame;

namespace {

void ReadOneFrame(std::vector<uint8_t>& bytes)
{
    const auto available = static_cast<int32_t>(bytes.size());
    VyrFrame frame(8, true);
    if (available < VyrFrame::HeaderLength || !frame.ReadHeaderInternal(bytes, 0)) return;
    if (available < VyrFrame::HeaderLength + frame.ExtendedHeaderLength()) return;
    if (frame.ExtendedHeaderLength() > 0 && !frame.ReadExtendedHeaderInternal(bytes, VyrFrame::HeaderLength)) abort();
    bool complete = false;
    try {
        complete = frame.ReadDataFrom(bytes, 0, available);
    } catch (const std::out_of_range&) {
        if (frame.DataLength >= frame.ExtendedHeaderLength()) abort();
        return;
    }
    if (!complete) return;

    const int32_t payload = frame.DataLength - frame.ExtendedHeaderLength();
    if (frame.Data->Offset != 0 || frame.Data->Length != payload) abort();
    auto data = std::make_unique<VyrBuffer>(payload, true);
    // An empty payload may have no array at all: memcpy is not to be given a null pointer.
    if (payload > 0) std::memcpy(data->Buffer.data(), frame.Data->Buffer.data(), static_cast<std::size_t>(payload));
    VyrFrame copy(frame.FrameType(), std::move(data));
    copy.SetTimestamp(frame.Timestamp());
    copy.HeaderReserved = frame.HeaderReserved;
    copy.VideoInt1 = frame.VideoInt1;
    copy.VideoInt2 = frame.VideoInt2;
    copy.VideoInt3 = frame.VideoInt3;
    copy.VideoInt4 = frame.VideoInt4;
    copy.VideoInt5 = frame.VideoInt5;
    copy.VideoFloat = frame.VideoFloat;
    copy.VideoFlags = frame.VideoFlags;
    copy.VideoInt6 = frame.VideoInt6;
    copy.AudioInt1 = frame.AudioInt1;
    copy.AudioInt2 = frame.AudioInt2;
    copy.AudioInt3 = frame.AudioInt3;
    copy.AudioInt4 = frame.AudioInt4;
    copy.AudioUInt = frame.AudioUInt;
    copy.AudioInt5 = frame.AudioInt5;
    if (copy.Length() != frame.Length()) abort();
    std::vector<uint8_t> written(static_cast<std::size_t>(copy.Length()));
    copy.WriteTo(written);
    if (std::memcmp(written.data(), bytes.data(), written.size()) != 0) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    ReadOneFrame(bytes);
    return 0;
}

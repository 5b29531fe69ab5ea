#include "detail/VyrChannelParser.h"

#include <algorithm>
#include <cstring>

namespace libvyrnet {

VyrChannelParser::VyrChannelParser(int32_t bufferSize, int32_t frameCount, int32_t frameSize)
    : ReceiveBuffer(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min(bufferSize, InitialBufferSize))))
    , BufferSize(bufferSize)
    , Allocated(std::min(bufferSize, InitialBufferSize))
    , Pool(std::make_unique<VyrFramePool>(frameCount, frameSize, true))
{
}

std::span<uint8_t> VyrChannelParser::Window()
{
    if (DirectPayload > 0) {
        const std::span<uint8_t> payload(PendingFrame->Data->Buffer.data(), static_cast<size_t>(DirectPayload));
        return payload.subspan(static_cast<size_t>(DirectFilled));
    }
    const std::span<uint8_t> free = Whole().subspan(static_cast<size_t>(HeldBytes));
    const std::span<uint8_t> room = free.first(std::min(free.size(), static_cast<size_t>(ReadLimit)));
    // After a large frame the next is most likely large too: reading no further than its headers
    // lets its payload go straight into its frame.
    constexpr int32_t Headers = VyrFrame::HeaderLength + VyrFrame::VideoExtendedHeaderLength;
    if (!LargeFrames || HeldBytes >= Headers) return room;
    return room.first(std::min(static_cast<size_t>(Headers - HeldBytes), room.size()));
}

bool VyrChannelParser::Consume(int32_t count, Sink& sink)
{
    if (DirectPayload > 0) {
        DirectFilled += count;
        if (DirectFilled < DirectPayload) return true;
        const bool noneFree = Pool->Count() == 0;
        if (noneFree && sink.HoldFrame()) return true;
        VyrBuffer& data = *PendingFrame->Data;
        data.Offset = 0;
        data.Length = DirectPayload;
        DirectPayload = 0;
        DirectFilled = 0;
        return Hand(noneFree, sink);
    }
    HoldingBuffered = false;
    int32_t held = HeldBytes + count;
    // A receive that fills the buffer shows a connection that carries more than control texts.
    if (held == Allocated && Allocated < BufferSize) Grow(held);
    // Frames are read where they lie; only the bytes of an incomplete frame left at the end of the
    // run are moved to the start of the buffer, once, so a receive that brings many frames costs
    // no more than one move of less than a frame.
    int32_t start = 0;
    const std::span<uint8_t> buffer = Whole();
    const int64_t capacity = BufferSize;
    while (held > 0) {
        if (!PendingFrame) PendingFrame = Pool->Get();
        if (held < VyrFrame::HeaderLength) break;
        const std::span<uint8_t> bytes = buffer.subspan(static_cast<size_t>(start), static_cast<size_t>(held));
        VyrFrame& frame = *PendingFrame;
        if (!frame.ReadHeaderInternal(bytes, 0)) break;
        if (frame.Type != 1 && frame.Type != 2 && frame.Type != 4) {
            sink.ProtocolFailure("Invalid packet or unsupported frame type: " + FrameTypeName(frame.Type));
            return false;
        }
        // A length from the wire is checked before it sizes anything: shorter than its extended
        // header, or a frame that could never fit the buffer, can only be a broken peer.
        const int32_t extended = frame.ExtendedHeaderLength();
        if (frame.DataLength < extended || VyrFrame::HeaderLength + static_cast<int64_t>(frame.DataLength) > capacity) {
            sink.ProtocolFailure("Invalid frame length: " + std::to_string(frame.DataLength) + " for frame type " +
                                 FrameTypeName(frame.Type));
            return false;
        }
        if (held < VyrFrame::HeaderLength + extended) break;
        if (extended > 0 && !frame.ReadExtendedHeaderInternal(bytes, VyrFrame::HeaderLength)) break;
        if (extended > 0) LargeFrames = frame.Length() >= DirectReadMinimum;
        if (extended > 0 && LargeFrames && held < frame.Length()) {
            BeginDirect(bytes.subspan(static_cast<size_t>(VyrFrame::HeaderLength + extended)));
            held = 0;
            break;
        }
        if (held >= frame.Length() && (extended == 0 ? sink.HoldText(frame.DataLength) : Pool->Count() == 0 && sink.HoldFrame())) {
            HoldingBuffered = true;
            break;
        }
        // A video or audio frame is queued only while another stays in the pool, so the next
        // frame always has one to be parsed into; without one this frame is dropped and its
        // frame reused. Decided before the payload is copied: nobody sees a dropped frame's
        // payload, so a consumer that falls behind costs no copies.
        const bool dropped = extended > 0 && Pool->Count() == 0;
        if (dropped ? held < frame.Length() : !frame.ReadDataFrom(bytes, 0, held)) break;

        const auto consumed = static_cast<int32_t>(frame.Length());
        held -= consumed;
        start += consumed;
        HeldBytes = held;
        if (!Hand(dropped, sink)) return false;
    }
    if (held > 0 && start > 0) std::memmove(buffer.data(), buffer.data() + start, static_cast<size_t>(held));
    HeldBytes = held;
    // A long text has passed: the memory it needed goes back.
    if (Allocated > StandardSize && held <= ReadLimit) Replace(StandardSize, held);
    return true;
}

void VyrChannelParser::Grow(int32_t held)
{
    const int64_t size = Allocated < StandardSize ? StandardSize : 2 * static_cast<int64_t>(Allocated);
    Replace(static_cast<int32_t>(std::min<int64_t>(size, BufferSize)), held);
}

void VyrChannelParser::Replace(int32_t size, int32_t held)
{
    // Not zero-filled: its pages are touched only as bytes arrive.
    auto replacement = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
    std::memcpy(replacement.get(), ReceiveBuffer.get(), static_cast<size_t>(held));
    ReceiveBuffer = std::move(replacement);
    Allocated = size;
}

void VyrChannelParser::BeginDirect(std::span<const uint8_t> arrived)
{
    VyrFrame& frame = *PendingFrame;
    const int32_t payload = frame.DataLength - frame.ExtendedHeaderLength();
    frame.Data->Resize(payload);
    std::memcpy(frame.Data->Buffer.data(), arrived.data(), arrived.size());
    DirectPayload = payload;
    DirectFilled = static_cast<int32_t>(arrived.size());
}

bool VyrChannelParser::Hand(bool dropped, Sink& sink)
{
    if (sink.ProcessMetadata(*PendingFrame)) {
        if (sink.Stopped()) return false;
        Pool->Return(std::move(PendingFrame));
        return true;
    }
    if (sink.Stopped()) return false;
    if (dropped) {
        sink.FrameDropped();
        return !sink.Stopped();
    }
    sink.QueueFrame(std::move(PendingFrame));
    return !sink.Stopped();
}

void VyrChannelParser::Release()
{
    Pool->Dispose();
    if (PendingFrame) PendingFrame->Dispose();
    ReceiveBuffer.reset();
    BufferSize = 0;
    Allocated = 0;
    Reset();
}

std::string VyrChannelParser::FrameTypeName(uint8_t type)
{
    if (type == 0) return "None";
    if ((type & ~0x07) != 0) return std::to_string(type);
    static constexpr const char* Names[] = {"Metadata", "Video", "Audio"};
    std::string text;
    for (int bit = 0; bit < 3; ++bit) {
        if ((type & (1 << bit)) == 0) continue;
        if (!text.empty()) text += ", ";
        text += Names[bit];
    }
    return text;
}

} // namespace libvyrnet

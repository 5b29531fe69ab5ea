#pragma once

#include "VyrFrame.h"
#include "detail/VyrFramePool.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace libvyrnet {

// Splits a connection's received byte stream into frames. It owns the receive buffer, which always
// begins at a frame boundary (the bytes of an incomplete frame stay at its start and the next
// receive writes behind them), the pool of receive frames and the frame being assembled. The buffer
// starts small, so an idle connection that has had only control texts holds little, and is
// replaced by one of StandardSize the first time a receive fills it. Only a text longer than that
// grows it further (doubling, up to the size that bounds the longest frame), and once that text has
// passed the buffer goes back to StandardSize, so a connection holds the memory of its longest text
// only while it reads one. It knows nothing of sockets, so tests and the fuzz target feed it bytes
// directly.
class VyrChannelParser {
public:
    // What the parser hands each complete frame to.
    class Sink {
    public:
        virtual ~Sink() = default;
        // True for a metadata frame, which the sink has handled; false for a video or audio frame.
        virtual bool ProcessMetadata(VyrFrame& frame) = 0;
        // A video or audio frame for the owner; the parser keeps another frame in its pool.
        virtual void QueueFrame(std::unique_ptr<VyrFrame> frame) = 0;
        // Bytes that can never make a frame: the sink ends the connection.
        virtual void ProtocolFailure(const std::string& text) = 0;
        // The sink was released by one of its own callbacks: the parser must stop at once and
        // touch nothing more.
        virtual bool Stopped() = 0;
        // A video or audio frame is complete but no other frame is free: true to keep it
        // (Waiting) until the owner gives one back, false to drop it now.
        virtual bool HoldFrame() { return false; }
        // Asked before each complete metadata frame of length payload bytes: true to leave it and
        // what follows unread (Waiting) for now, as the owner's queue of texts is full.
        virtual bool HoldText(int32_t /*length*/) { return false; }
        // A video or audio frame was dropped: no other frame was free.
        virtual void FrameDropped() {}
    };

    // bufferSize bounds the buffer and so the longest frame; frameSize is where frames start.
    VyrChannelParser(int32_t bufferSize, int32_t frameCount, int32_t frameSize);

    // The size of the buffer until a receive fills it.
    static constexpr int32_t InitialBufferSize = 1024;
    // The most one receive writes into the buffer. A backlog (an owner that stalled, a busy
    // machine) then passes through the buffer's first pages in steps instead of spreading over
    // the whole buffer, whose pages would stay resident for the life of the connection; a frame
    // longer than this still fits, its bytes arriving in several receives.
    static constexpr int32_t ReadLimit = 256 * 1024;
    // The size of the buffer once a receive has filled the small one: a ReadLimit behind the
    // incomplete frame that large video and audio frames leave (they are read into the frame).
    static constexpr int32_t StandardSize = 2 * ReadLimit;

    // Where the next receive writes: the free room behind the held bytes (at most ReadLimit) or,
    // while a large video or audio frame is incomplete, the rest of that frame's payload, so its
    // bytes are read into the frame directly instead of being copied there from the buffer.
    std::span<uint8_t> Window();
    int32_t Held() const { return HeldBytes; }
    // Whether the buffer was replaced by one of its full size: the connection carried more than
    // control texts.
    bool Grown() const { return Allocated > InitialBufferSize; }
    // The size of the receive buffer now.
    int32_t BufferBytes() const { return Allocated; }
    // A complete frame is kept for a free one or a text for room in the owner's queue (see
    // Sink::HoldFrame and HoldText): nothing more is to be received, and Consume(0) tries again.
    bool Waiting() const { return HoldingBuffered || (DirectPayload > 0 && DirectFilled == DirectPayload); }
    void Reset()
    {
        HeldBytes = 0;
        DirectPayload = 0;
        DirectFilled = 0;
        LargeFrames = false;
        HoldingBuffered = false;
    }

    // Takes count more bytes written into the window and hands every complete frame to the sink.
    // False when receiving must end (a protocol failure, or the sink stopped).
    bool Consume(int32_t count, Sink& sink);

    VyrFramePool& FramePool() { return *Pool; }

    // Disposes the pool, the frame being assembled and the receive buffer. The frame object itself
    // stays until the parser goes, as a sink callback may still hold a reference to it.
    void Release();

    // A frame type byte as log lines write it: defined flags by name, otherwise the number.
    static std::string FrameTypeName(uint8_t type);

private:
    // A video or audio frame at least this long is read straight into its payload once incomplete.
    static constexpr int64_t DirectReadMinimum = 32768;

    // Starts reading the pending frame's payload directly; arrived holds its first bytes.
    void BeginDirect(std::span<const uint8_t> arrived);
    // Hands the complete pending frame on; false when receiving must end.
    bool Hand(bool dropped, Sink& sink);
    std::span<uint8_t> Whole() { return {ReceiveBuffer.get(), static_cast<size_t>(Allocated)}; }
    // Replaces the full buffer by a larger one: StandardSize, else twice its size.
    void Grow(int32_t held);
    // Replaces the buffer by one of size bytes, its first held bytes carried over.
    void Replace(int32_t size, int32_t held);

    std::unique_ptr<uint8_t[]> ReceiveBuffer;
    int32_t BufferSize;
    int32_t Allocated;
    int32_t HeldBytes = 0;
    std::unique_ptr<VyrFramePool> Pool;
    std::unique_ptr<VyrFrame> PendingFrame;
    // The payload length of the frame read directly (0 while none is) and its bytes in so far.
    int32_t DirectPayload = 0;
    int32_t DirectFilled = 0;
    // The last video or audio frame was a large one: the next receive brings no more than the
    // headers of the next frame.
    bool LargeFrames = false;
    // The complete frame at the start of the held bytes waits (Sink::HoldFrame or HoldText).
    bool HoldingBuffered = false;
};

} // namespace libvyrnet

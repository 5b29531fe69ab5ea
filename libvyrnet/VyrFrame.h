#pragma once

#include "VyrBinary.h"
#include "VyrBuffer.h"
#include "VyrFrameBase.h"

#include <cstdint>
#include <memory>
#include <span>

namespace libvyrnet {

// One wire frame: a 16-byte header, an extended header for video (32 bytes) and audio (24 bytes),
// and the payload. All fields are little-endian:
//   0 version (1), 1 frame type, 2 timestamp (int64), 10 reserved (uint16), 12 length (int32:
//   extended header plus payload).
// The extended-header fields are carried unchanged; only the preview bit of VideoFlags means
// anything here.
class VyrFrame : public VyrFrameBase {
public:
    static constexpr int32_t HeaderLength = 16;
    static constexpr int32_t VideoExtendedHeaderLength = 32;
    static constexpr int32_t AudioExtendedHeaderLength = 24;
    static constexpr int32_t PreviewFlag = 8;

    // A receive frame: an emptied payload buffer of size bytes, every header field 0.
    VyrFrame(int32_t size, bool resizable);
    // A send frame of the given type over data (taken over, not copied), version 1.
    VyrFrame(VyrFrameType type, std::unique_ptr<VyrBuffer> data);

    VyrFrameType FrameType() const override { return static_cast<VyrFrameType>(Type); }
    int64_t Timestamp() const override { return timestamp; }
    void SetTimestamp(int64_t value) override { timestamp = value; }

    // 32 for video, 24 for audio, 0 for every other type.
    int32_t ExtendedHeaderLength() const;
    // Bytes on the wire: 16 + PreviewDataLength in preview form, else 16 + DataLength. Wider than
    // the length field, so a received length near the int32 limit cannot overflow it.
    int64_t Length() const;
    void UpdateDataLength();

    // Writes the whole frame (header, extended header, the payload bytes that travel) at the
    // start of target. Throws std::out_of_range when target is too small or the payload range
    // lies outside Data's array.
    void WriteTo(std::span<uint8_t> target);
    void WriteHeaderInternal();
    void WriteExtendedHeaderInternal();

    // Readers of a received frame, called in this order once enough bytes are present for each:
    // false for a version other than 1 (the header) or a type without extended header.
    bool ReadHeaderInternal(std::span<uint8_t> buffer, int32_t offset);
    bool ReadExtendedHeaderInternal(std::span<uint8_t> buffer, int32_t offset);
    // False while fewer than 16 + DataLength bytes are available. A DataLength shorter than the
    // extended header, or a payload range outside buffer, throws std::out_of_range before any
    // allocation or copy.
    bool ReadDataFrom(std::span<const uint8_t> buffer, int32_t offset, int32_t available);

    bool Preview = false;
    std::unique_ptr<VyrBuffer> Data;
    VyrBinary Cursor;
    // Never assigned by this library; the header carries it in place of DataLength in preview form.
    int32_t PreviewDataLength = 0;
    uint8_t Version = 0;
    // Header byte 1 as sent or received; FrameType() gives it as a VyrFrameType.
    uint8_t Type = 0;
    uint16_t HeaderReserved = 0;
    int32_t DataLength = 0;

    int32_t VideoInt1 = 0;
    int32_t VideoInt2 = 0;
    int32_t VideoInt3 = 0;
    int32_t VideoInt4 = 0;
    int32_t VideoInt5 = 0;
    float VideoFloat = 0;
    int32_t VideoFlags = 0;
    int32_t VideoInt6 = 0;

    int32_t AudioInt1 = 0;
    int32_t AudioInt2 = 0;
    int32_t AudioInt3 = 0;
    int32_t AudioInt4 = 0;
    uint32_t AudioUInt = 0;
    int32_t AudioInt5 = 0;

protected:
    void DisposeInternal() override;

private:
    int64_t timestamp = 0;
};

} // namespace libvyrnet

/*
 * Writes and reads wire frames through one shared Cursor, whose buffer and position each entry
 * point resets. A send frame's DataLength is its buffer's Length plus the extended header, and
 * WriteTo lays down the header, the extended header and the payload in turn. A receive frame reads
 * the header, then the extended header, then ReadDataFrom copies the payload into Data, resized to
 * fit.
 */
#include "VyrFrame.h"

#include <cstring>
#include <stdexcept>

namespace libvyrnet {

VyrFrame::VyrFrame(int32_t size, bool resizable) : Data(std::make_unique<VyrBuffer>(size, resizable))
{
    // The receive frame holds no payload until ReadDataFrom sets Offset and Length.
    Data->Offset = 0;
    Data->Length = 0;
}

VyrFrame::VyrFrame(VyrFrameType type, std::unique_ptr<VyrBuffer> data)
    : Data(std::move(data)), Version(1), Type(static_cast<uint8_t>(type))
{
    if (!Data) throw std::invalid_argument("A send frame needs a data buffer.");
    // Example: a video frame whose buffer holds 100 bytes gets DataLength 100 + 32 = 132.
    UpdateDataLength();
}

int32_t VyrFrame::ExtendedHeaderLength() const
{
    switch (FrameType()) {
    case VyrFrameType::Video: return VideoExtendedHeaderLength;
    case VyrFrameType::Audio: return AudioExtendedHeaderLength;
    default: return 0;
    }
}

int64_t VyrFrame::Length() const
{
    // Example: a video frame with DataLength 132 gives 148.
    return static_cast<int64_t>(HeaderLength) + (Preview ? PreviewDataLength : DataLength);
}

void VyrFrame::UpdateDataLength() { DataLength = Data->Length + ExtendedHeaderLength(); }

void VyrFrame::WriteTo(std::span<uint8_t> target)
{
    Cursor.Buffer = target;
    Cursor.Position = 0;
    WriteHeaderInternal();
    WriteExtendedHeaderInternal();

    // The payload is what follows both headers: Length 148 minus 16 minus 32 gives 100 bytes,
    // copied from Data at its Offset. The check rejects a preview length shorter than the extended
    // header and any overrun of the source or the target.
    const int64_t payload = Length() - HeaderLength - ExtendedHeaderLength();
    if (payload < 0 || Data->Offset < 0 || Data->Offset + payload > static_cast<int64_t>(Data->Buffer.size()) ||
        Cursor.Position + payload > static_cast<int64_t>(target.size()))
        throw std::out_of_range("The frame's payload does not fit its buffers.");
    if (payload == 0) return;
    std::memcpy(target.data() + Cursor.Position, Data->Buffer.data() + Data->Offset, static_cast<std::size_t>(payload));
    Cursor.Position += static_cast<int32_t>(payload);
}

void VyrFrame::WriteHeaderInternal()
{
    Cursor.WriteByte(Version);
    Cursor.WriteByte(Type);
    Cursor.Write(timestamp);
    Cursor.Write(HeaderReserved);
    // The length field takes the same preview choice as Length(), so a reader finds exactly the
    // bytes that WriteTo copies.
    Cursor.Write(Preview ? PreviewDataLength : DataLength);
}

void VyrFrame::WriteExtendedHeaderInternal()
{
    switch (FrameType()) {
    case VyrFrameType::Video:
        Cursor.Write(VideoInt1);
        Cursor.Write(VideoInt2);
        Cursor.Write(VideoInt3);
        Cursor.Write(VideoInt4);
        Cursor.Write(VideoInt5);
        Cursor.Write(VideoFloat);
        // The preview bit is added only to the written value; VideoFlags itself stays unchanged.
        Cursor.Write(Preview ? (VideoFlags | PreviewFlag) : VideoFlags);
        Cursor.Write(VideoInt6);
        return;
    case VyrFrameType::Audio:
        Cursor.Write(AudioInt1);
        Cursor.Write(AudioInt2);
        Cursor.Write(AudioInt3);
        Cursor.Write(AudioInt4);
        Cursor.Write(AudioUInt);
        Cursor.Write(AudioInt5);
        return;
    default: return;
    }
}

bool VyrFrame::ReadHeaderInternal(std::span<uint8_t> buffer, int32_t offset)
{
    Cursor.Buffer = buffer;
    Cursor.Position = offset;
    Version = Cursor.ReadByte();
    // Reading stops before Type and the other fields are overwritten.
    if (Version != 1) return false;
    Type = Cursor.ReadByte();
    timestamp = Cursor.ReadInt64();
    HeaderReserved = Cursor.ReadUInt16();
    DataLength = Cursor.ReadInt32();
    return true;
}

bool VyrFrame::ReadExtendedHeaderInternal(std::span<uint8_t> buffer, int32_t offset)
{
    Cursor.Buffer = buffer;
    Cursor.Position = offset;
    // Depends on the Version left by ReadHeaderInternal, so the header must be read first.
    if (Version != 1) return false;
    switch (FrameType()) {
    case VyrFrameType::Video:
        VideoInt1 = Cursor.ReadInt32();
        VideoInt2 = Cursor.ReadInt32();
        VideoInt3 = Cursor.ReadInt32();
        VideoInt4 = Cursor.ReadInt32();
        VideoInt5 = Cursor.ReadInt32();
        VideoFloat = Cursor.ReadSingle();
        VideoFlags = Cursor.ReadInt32();
        VideoInt6 = Cursor.ReadInt32();
        return true;
    case VyrFrameType::Audio:
        AudioInt1 = Cursor.ReadInt32();
        AudioInt2 = Cursor.ReadInt32();
        AudioInt3 = Cursor.ReadInt32();
        AudioInt4 = Cursor.ReadInt32();
        AudioUInt = Cursor.ReadUInt32();
        AudioInt5 = Cursor.ReadInt32();
        return true;
    default: return false;
    }
}

bool VyrFrame::ReadDataFrom(std::span<const uint8_t> buffer, int32_t offset, int32_t available)
{
    // Example: DataLength 132 needs 148 available bytes; with fewer, nothing is read.
    if (static_cast<int64_t>(available) < static_cast<int64_t>(DataLength) + HeaderLength) return false;

    const int64_t payload = static_cast<int64_t>(DataLength) - ExtendedHeaderLength();
    const int64_t start = static_cast<int64_t>(offset) + HeaderLength + ExtendedHeaderLength();
    // Checked before Resize: a length taken from the wire must never size an allocation on its own.
    if (payload < 0 || offset < 0 || start + payload > static_cast<int64_t>(buffer.size()))
        throw std::out_of_range("The frame's length lies outside the received bytes.");

    const auto count = static_cast<int32_t>(payload);
    Data->Resize(count);
    // Offset and Length are reset so that Append starts from an empty buffer; afterwards both are
    // set to describe exactly the copied payload.
    Data->Offset = 0;
    Data->Length = 0;
    Data->Append(buffer, static_cast<int32_t>(start), count);
    Data->Offset = 0;
    Data->Length = count;
    return true;
}

void VyrFrame::DisposeInternal()
{
    // Disposes the payload buffer only when the frame still holds one.
    if (Data) Data->Dispose();
}

} // namespace libvyrnet

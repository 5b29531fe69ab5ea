/*
 * Tests VyrFrame's wire form: a 16-byte header, then for video (32 bytes) and audio (24 bytes) an
 * extended header, then the payload, with DataLength counting both of the last two. WriteTo fills
 * an array sized by Length(). A receiver reads in three steps: ReadHeaderInternal, then
 * ReadExtendedHeaderInternal at offset 16, then ReadDataFrom once enough bytes have arrived, which
 * replaces the payload array. Later cases feed bad versions, types and lengths to show that reads
 * refuse or throw and leave the existing buffer alone.
 */
#include "VyrFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

using libvyrnet::VyrBuffer;
using libvyrnet::VyrFrame;
using libvyrnet::VyrFrameType;

namespace {

// The array is sized to Length(), so WriteTo gets exactly the room the frame says it needs.
std::vector<uint8_t> Written(VyrFrame& frame)
{
    std::vector<uint8_t> bytes(static_cast<std::size_t>(frame.Length()));
    frame.WriteTo(bytes);
    return bytes;
}

std::unique_ptr<VyrBuffer> Payload(std::vector<uint8_t> bytes)
{
    auto buffer = std::make_unique<VyrBuffer>(static_cast<int32_t>(bytes.size()), false);
    buffer->Buffer = std::move(bytes);
    return buffer;
}

TEST(VyrFrame, MetadataFrameOfAbcdIsTwentyExactBytes)
{
    VyrFrame frame(VyrFrameType::Metadata, VyrBuffer::FromMetadata("abcd"));
    // 16 header bytes plus a DataLength of 4: metadata has no extended header.
    EXPECT_EQ(frame.Length(), 20);
    // Byte 1 carries the type and bytes 12 to 15 hold DataLength 4 in little-endian order; the
    // payload follows.
    const std::vector<uint8_t> expected{0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00,
                                        0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x64};
    EXPECT_EQ(Written(frame), expected);
}

TEST(VyrFrame, DataLengthCountsTheExtendedHeader)
{
    VyrFrame video(VyrFrameType::Video, std::make_unique<VyrBuffer>(0, true));
    // An empty video payload still has DataLength 32 because the extended header counts in it;
    // Length adds the 16-byte header to give 48.
    EXPECT_EQ(video.DataLength, 32);
    EXPECT_EQ(video.Length(), 48);

    VyrFrame audio(VyrFrameType::Audio, std::make_unique<VyrBuffer>(10, true));
    // Audio's extended header is 24 bytes, so 10 payload bytes give 34.
    EXPECT_EQ(audio.DataLength, 34);

    VyrFrame large(VyrFrameType::Video, std::make_unique<VyrBuffer>(65536, true));
    // 65536 + 32 = 65568, so the length is not held in 16 bits.
    EXPECT_EQ(large.DataLength, 65568);
}

TEST(VyrFrame, VideoAndAudioFramesRoundTripEveryField)
{
    VyrFrame video(VyrFrameType::Video, Payload({9, 8, 7}));
    video.SetTimestamp(0x0102030405060708);
    video.HeaderReserved = 0xBEEF;
    video.VideoInt1 = 1;
    video.VideoInt2 = -2;
    video.VideoInt3 = 3;
    video.VideoInt4 = 4;
    video.VideoInt5 = 5;
    video.VideoFloat = 29.97f;
    video.VideoFlags = 3;
    video.VideoInt6 = 6;
    auto bytes = Written(video);
    // 16 header bytes, 32 extended header bytes and 3 payload bytes.
    ASSERT_EQ(bytes.size(), 16u + 32u + 3u);

    // One resizable receiver with capacity 4 is reused for both frames; the extended header starts
    // right after the 16-byte header.
    VyrFrame received(4, true);
    ASSERT_TRUE(received.ReadHeaderInternal(bytes, 0));
    ASSERT_TRUE(received.ReadExtendedHeaderInternal(bytes, 16));
    // The last argument is how many bytes have arrived, here the whole frame.
    ASSERT_TRUE(received.ReadDataFrom(bytes, 0, static_cast<int32_t>(bytes.size())));
    EXPECT_EQ(received.FrameType(), VyrFrameType::Video);
    EXPECT_EQ(received.Timestamp(), 0x0102030405060708);
    EXPECT_EQ(received.HeaderReserved, 0xBEEF);
    // On receipt DataLength is again 32 + 3, extended header included.
    EXPECT_EQ(received.DataLength, 35);
    EXPECT_EQ(received.VideoInt1, 1);
    EXPECT_EQ(received.VideoInt2, -2);
    EXPECT_EQ(received.VideoInt3, 3);
    EXPECT_EQ(received.VideoInt4, 4);
    EXPECT_EQ(received.VideoInt5, 5);
    EXPECT_EQ(received.VideoFloat, 29.97f);
    EXPECT_EQ(received.VideoFlags, 3);
    EXPECT_EQ(received.VideoInt6, 6);
    EXPECT_EQ(received.Data->Offset, 0);
    EXPECT_EQ(received.Data->Length, 3);
    EXPECT_EQ(std::vector<uint8_t>(received.Data->Buffer.begin(), received.Data->Buffer.begin() + 3),
              (std::vector<uint8_t>{9, 8, 7}));

    VyrFrame audio(VyrFrameType::Audio, Payload({1}));
    audio.AudioInt1 = 11;
    audio.AudioInt2 = 12;
    audio.AudioInt3 = 13;
    audio.AudioInt4 = -14;
    audio.AudioUInt = 0xFFFFFFF0u;
    audio.AudioInt5 = 15;
    bytes = Written(audio);
    // 16 + 24 + 1 for audio.
    ASSERT_EQ(bytes.size(), 16u + 24u + 1u);
    ASSERT_TRUE(received.ReadHeaderInternal(bytes, 0));
    ASSERT_TRUE(received.ReadExtendedHeaderInternal(bytes, 16));
    ASSERT_TRUE(received.ReadDataFrom(bytes, 0, static_cast<int32_t>(bytes.size())));
    EXPECT_EQ(received.FrameType(), VyrFrameType::Audio);
    EXPECT_EQ(received.AudioInt1, 11);
    EXPECT_EQ(received.AudioInt2, 12);
    EXPECT_EQ(received.AudioInt3, 13);
    EXPECT_EQ(received.AudioInt4, -14);
    EXPECT_EQ(received.AudioUInt, 0xFFFFFFF0u);
    EXPECT_EQ(received.AudioInt5, 15);
    EXPECT_EQ(received.Data->Length, 1);
}

TEST(VyrFrame, PreviewFormSetsFlagAndCarriesPreviewLength)
{
    VyrFrame video(VyrFrameType::Video, Payload(std::vector<uint8_t>(100, 0xAA)));
    video.VideoFlags = 1;
    video.Preview = true;
    video.PreviewDataLength = 40;
    // In preview form Length is 16 + PreviewDataLength = 56 instead of 16 + 32 + 100 = 148, so
    // only the first 56 - 48 = 8 payload bytes are written.
    EXPECT_EQ(video.Length(), 56);
    const auto bytes = Written(video);
    ASSERT_EQ(bytes.size(), 56u);
    int32_t length = 0;
    std::memcpy(&length, bytes.data() + 12, 4);
    EXPECT_EQ(length, 40);
    // Byte 40 (16 + 24) holds the flags inside the extended header; the written copy adds bit 8
    // while the field itself keeps 1.
    EXPECT_EQ(bytes[40], 1 | 8);
    EXPECT_EQ(video.VideoFlags, 1);
    EXPECT_EQ(bytes[48], 0xAA);
}

TEST(VyrFrame, PreviewLengthShorterThanExtendedHeaderIsRefused)
{
    // PreviewDataLength defaults to 0: the frame would claim fewer bytes than its own header.
    VyrFrame video(VyrFrameType::Video, Payload({1, 2}));
    video.Preview = true;
    std::vector<uint8_t> bytes(100);
    // A PreviewDataLength of 0 is below the 32-byte extended header, so WriteTo throws even though
    // 100 bytes are offered.
    EXPECT_THROW(video.WriteTo(bytes), std::out_of_range);
}

TEST(VyrFrame, WriteIntoTooSmallBufferThrows)
{
    VyrFrame frame(VyrFrameType::Metadata, VyrBuffer::FromMetadata("abcd"));
    // 0 and 15 bytes fall short of the header, and 19 falls short of the 20-byte frame.
    for (std::size_t size : {0u, 15u, 19u}) {
        std::vector<uint8_t> bytes(size);
        EXPECT_THROW(frame.WriteTo(bytes), std::out_of_range) << size;
    }
}

TEST(VyrFrame, BadVersionKeepsThePreviousFrameType)
{
    VyrFrame frame(16, true);
    VyrFrame audio(VyrFrameType::Audio, Payload({}));
    auto bytes = Written(audio);
    ASSERT_TRUE(frame.ReadHeaderInternal(bytes, 0));
    // Rewriting the first two bytes makes the header read fail without overwriting the type read
    // before; the extended header read then refuses too.
    bytes[0] = 2;
    bytes[1] = 2;
    EXPECT_FALSE(frame.ReadHeaderInternal(bytes, 0));
    EXPECT_EQ(frame.FrameType(), VyrFrameType::Audio);
    EXPECT_FALSE(frame.ReadExtendedHeaderInternal(bytes, 16));
}

TEST(VyrFrame, ExtendedHeaderReadRefusesOtherTypes)
{
    VyrFrame frame(16, true);
    std::vector<uint8_t> bytes(64);
    bytes[0] = 1;
    // None of these types has an extended header, so ExtendedHeaderLength is 0 and that read
    // refuses, while the header read itself succeeds.
    for (uint8_t type : {0, 1, 3, 5, 255}) {
        bytes[1] = type;
        ASSERT_TRUE(frame.ReadHeaderInternal(bytes, 0));
        EXPECT_EQ(frame.ExtendedHeaderLength(), 0);
        EXPECT_FALSE(frame.ReadExtendedHeaderInternal(bytes, 16)) << int(type);
    }
}

TEST(VyrFrame, ReadDataFromWaitsForTheWholeFrame)
{
    VyrFrame sent(VyrFrameType::Metadata, VyrBuffer::FromMetadata("hello"));
    const auto bytes = Written(sent);
    std::vector<uint8_t> received(bytes.begin(), bytes.end());
    received.resize(64);

    VyrFrame frame(2, true);
    ASSERT_TRUE(frame.ReadHeaderInternal(received, 0));
    // One byte short of 16 + DataLength, the read returns false and leaves the capacity-2 buffer
    // alone.
    EXPECT_FALSE(frame.ReadDataFrom(received, 0, 15 + frame.DataLength));
    EXPECT_EQ(frame.Data->Capacity, 2);
    ASSERT_TRUE(frame.ReadDataFrom(received, 0, 16 + frame.DataLength));
    EXPECT_EQ(frame.Data->Length, 5);
    // The array is replaced by one of exactly the payload size.
    EXPECT_EQ(frame.Data->Buffer.size(), 5u);
    EXPECT_EQ(std::string(frame.Data->Buffer.begin(), frame.Data->Buffer.end()), "hello");
}

TEST(VyrFrame, HostileLengthsNeitherAllocateNorReadOutside)
{
    std::vector<uint8_t> bytes(64);
    bytes[0] = 1;
    struct Case {
        uint8_t type;
        int32_t dataLength;
        int32_t available;
    };
    // Each case has a length too small for its type's extended header (31 < 32 for video), a
    // negative length, or a frame larger than the 64-byte array (0x7FFFFFEF + 16 claimed as
    // available, or 16 + 49 = 65).
    for (const Case& c : {Case{2, 31, 64}, Case{4, -1, 64}, Case{1, -16, 64}, Case{1, -0x7FFFFFFF, 64},
                          Case{1, 0x7FFFFFEF, 0x7FFFFFFF}, Case{1, 49, 65}}) {
        bytes[1] = c.type;
        std::memcpy(bytes.data() + 12, &c.dataLength, 4);
        VyrFrame frame(8, true);
        ASSERT_TRUE(frame.ReadHeaderInternal(bytes, 0));
        EXPECT_THROW(frame.ReadDataFrom(bytes, 0, c.available), std::out_of_range) << c.dataLength;
        // Capacity is still 8 after each throw, so no buffer was made for the claimed length.
        EXPECT_EQ(frame.Data->Capacity, 8);
    }
}

TEST(VyrFrame, LengthNearTheLimitDoesNotOverflow)
{
    VyrFrame frame(1, true);
    frame.DataLength = 0x7FFFFFFF;
    // Length adds 16 in 64-bit arithmetic, so 0x7FFFFFFF does not wrap negative.
    EXPECT_EQ(frame.Length(), 0x7FFFFFFFLL + 16);
    std::vector<uint8_t> bytes(32);
    // With 0x7FFFFFFF bytes available, a frame of 0x7FFFFFFF + 16 bytes is still incomplete, so
    // the read returns false instead of overflowing.
    EXPECT_FALSE(frame.ReadDataFrom(bytes, 0, 0x7FFFFFFF));
}

TEST(VyrFrame, FixedBufferCannotBeReadInto)
{
    VyrFrame sent(VyrFrameType::Metadata, VyrBuffer::FromMetadata("abcd"));
    auto bytes = Written(sent);
    VyrFrame frame(VyrFrameType::Metadata, VyrBuffer::FromMetadata("x"));
    ASSERT_TRUE(frame.ReadHeaderInternal(bytes, 0));
    // The header claims a four-byte payload; the fixed buffer from FromMetadata cannot take it, so
    // the read throws logic_error.
    EXPECT_THROW(frame.ReadDataFrom(bytes, 0, 20), std::logic_error);
}

TEST(VyrFrame, DisposeDisposesTheData)
{
    VyrFrame frame(8, true);
    frame.Dispose();
    // Dispose reaches the payload buffer but keeps the Data pointer itself.
    EXPECT_TRUE(frame.Data->IsDisposed());
}

} // namespace

/*
 * Tests VyrBuffer, a byte array with a valid window of Length bytes from Offset, a capacity, and a
 * flag for whether Resize may replace the array. Resize above capacity swaps in a new zeroed
 * array. Append copies into the window and extends it. FromMetadata gives a fixed buffer holding a
 * string's UTF-8 bytes.
 */
#include "VyrBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using libvyrnet::VyrBuffer;

namespace {

// Copies out the window from Offset to Offset + Length.
std::vector<uint8_t> ValidBytes(const VyrBuffer& buffer)
{
    return {buffer.Buffer.begin() + buffer.Offset, buffer.Buffer.begin() + buffer.Offset + buffer.Length};
}

TEST(VyrBuffer, SizedBufferIsZeroFilledWithWholeWindow)
{
    VyrBuffer buffer(5, true);
    EXPECT_EQ(buffer.Buffer, std::vector<uint8_t>(5, 0));
    EXPECT_EQ(buffer.Offset, 0);
    EXPECT_EQ(buffer.Length, 5);
    EXPECT_EQ(buffer.Capacity, 5);
    EXPECT_THROW(VyrBuffer(-1, true), std::out_of_range);
}

// Sizes up to the capacity, even 0, change nothing: same array, window and contents.
TEST(VyrBuffer, ResizeNotAboveCapacityKeepsEverything)
{
    VyrBuffer buffer(8, true);
    buffer.Buffer[2] = 7;
    buffer.Offset = 2;
    buffer.Length = 3;
    const uint8_t* array = buffer.Buffer.data();
    buffer.Resize(8);
    buffer.Resize(0);
    EXPECT_EQ(buffer.Buffer.data(), array);
    EXPECT_EQ(buffer.Offset, 2);
    EXPECT_EQ(buffer.Length, 3);
    EXPECT_EQ(buffer.Buffer[2], 7);
}

// Growing drops the old contents and resets the window to empty at offset 0.
TEST(VyrBuffer, ResizeAboveCapacityDropsOldBytes)
{
    VyrBuffer buffer(4, true);
    buffer.Buffer[0] = 9;
    buffer.Resize(10);
    EXPECT_EQ(buffer.Buffer, std::vector<uint8_t>(10, 0));
    EXPECT_EQ(buffer.Capacity, 10);
    EXPECT_EQ(buffer.Offset, 0);
    EXPECT_EQ(buffer.Length, 0);
}

// A fixed buffer refuses every size with logic_error, even sizes it could hold, and keeps its
// bytes.
TEST(VyrBuffer, ResizeOfFixedBufferFailsWhateverTheSize)
{
    auto buffer = VyrBuffer::FromMetadata("abc");
    for (int32_t size : {0, 3, 100}) {
        try {
            buffer->Resize(size);
            FAIL() << "no failure for size " << size;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "This buffer does not support resizing.");
        }
    }
    EXPECT_EQ(ValidBytes(*buffer), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(VyrBuffer, FromMetadataHoldsTheUtf8Bytes)
{
    auto empty = VyrBuffer::FromMetadata("");
    EXPECT_EQ(empty->Length, 0);
    EXPECT_EQ(empty->Capacity, 0);
    EXPECT_FALSE(empty->Resizable);

    auto accent = VyrBuffer::FromMetadata("\u00e9");
    EXPECT_EQ(ValidBytes(*accent), (std::vector<uint8_t>{0xC3, 0xA9}));
}

// Each Append copies count bytes from sourceOffset to Offset and moves Offset and Length on by
// count: 3 bytes, then 2, give 5. A zero count at the source's end is accepted and changes
// nothing.
TEST(VyrBuffer, AppendCopiesAtOffsetAndAdvances)
{
    VyrBuffer buffer(6, true);
    buffer.Offset = 0;
    buffer.Length = 0;
    const std::vector<uint8_t> source{1, 2, 3, 4};
    buffer.Append(source, 1, 3);
    buffer.Append(source, 0, 2);
    EXPECT_EQ(buffer.Offset, 5);
    EXPECT_EQ(buffer.Length, 5);
    EXPECT_EQ(buffer.Buffer, (std::vector<uint8_t>{2, 3, 4, 1, 2, 0}));

    buffer.Append(source, 4, 0);
    EXPECT_EQ(buffer.Offset, 5);
    EXPECT_EQ(buffer.Length, 5);
}

TEST(VyrBuffer, AppendOutsideEitherArrayCopiesNothing)
{
    const std::vector<uint8_t> source{1, 2, 3, 4};
    struct Case {
        int32_t offset;
        int32_t sourceOffset;
        int32_t count;
    };
    // In order: a source range past its end (2 + 3 > 4), a negative source offset, a negative
    // count, a window past the array (2 + 3 > 4), a negative offset, and a source offset whose sum
    // with the count overflows int32_t.
    for (const Case& c : {Case{0, 2, 3}, Case{0, -1, 1}, Case{0, 0, -1}, Case{2, 0, 3}, Case{-1, 0, 1},
                          Case{0, 0x7FFFFFFF, 2}}) {
        VyrBuffer buffer(4, true);
        buffer.Offset = c.offset;
        buffer.Length = 0;
        EXPECT_THROW(buffer.Append(source, c.sourceOffset, c.count), std::out_of_range)
            << c.offset << " " << c.sourceOffset << " " << c.count;
        EXPECT_EQ(buffer.Offset, c.offset);
        EXPECT_EQ(buffer.Length, 0);
        EXPECT_EQ(buffer.Buffer, std::vector<uint8_t>(4, 0));
    }
}

// Dispose empties the array and marks the buffer disposed.
TEST(VyrBuffer, DisposeDropsTheArray)
{
    VyrBuffer buffer(16, true);
    buffer.Dispose();
    EXPECT_TRUE(buffer.Buffer.empty());
    EXPECT_TRUE(buffer.IsDisposed());
}

} // namespace

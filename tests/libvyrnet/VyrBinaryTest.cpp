/*
 * Tests VyrBinary, a cursor over a byte array that reads and writes fixed-width values
 * little-endian at Position and advances it. When a value would not fit, it throws out_of_range
 * and leaves Position where it was.
 */
#include "VyrBinary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

using libvyrnet::VyrBinary;

namespace {

TEST(VyrBinary, WritesEveryWidthLittleEndianAndReadsItBack)
{
    std::vector<uint8_t> bytes(27);
    VyrBinary cursor;
    // The checks below read the written bytes from bytes itself, so the cursor writes into this
    // vector's storage.
    cursor.Buffer = bytes;
    cursor.WriteByte(0xAB);
    cursor.Write(uint16_t{0x1234});
    cursor.Write(int32_t{1});
    cursor.Write(uint32_t{0xDEADBEEF});
    cursor.Write(int64_t{-2});
    cursor.Write(1.5f);
    // 1 + 2 + 4 + 4 + 8 + 4 = 23 bytes, leaving 4 of the 27 unused.
    EXPECT_EQ(cursor.Position, 23);

    const std::vector<uint8_t> expected{0xAB, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0xFE,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC0, 0x3F};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 23), expected);

    cursor.Position = 0;
    EXPECT_EQ(cursor.ReadByte(), 0xAB);
    EXPECT_EQ(cursor.ReadUInt16(), 0x1234);
    EXPECT_EQ(cursor.ReadInt32(), 1);
    EXPECT_EQ(cursor.ReadUInt32(), 0xDEADBEEFu);
    EXPECT_EQ(cursor.ReadInt64(), -2);
    EXPECT_EQ(cursor.ReadSingle(), 1.5f);
    EXPECT_EQ(cursor.Position, 23);
}

TEST(VyrBinary, ValueThatDoesNotFitThrowsAndKeepsPosition)
{
    std::vector<uint8_t> bytes(8, 0x55);
    VyrBinary cursor;
    cursor.Buffer = bytes;

    // Each case would start before the array or end past it: 5 + 4 > 8, 3 + 8 > 8, a negative
    // position, a position at the int32_t maximum, and a cursor with no array.
    cursor.Position = 5;
    EXPECT_THROW(cursor.ReadInt32(), std::out_of_range);
    EXPECT_EQ(cursor.Position, 5);

    cursor.Position = 3;
    EXPECT_THROW(cursor.Write(int64_t{-1}), std::out_of_range);
    EXPECT_EQ(cursor.Position, 3);

    cursor.Position = -1;
    EXPECT_THROW(cursor.ReadByte(), std::out_of_range);
    EXPECT_THROW(cursor.WriteByte(1), std::out_of_range);
    EXPECT_EQ(cursor.Position, -1);

    cursor.Position = std::numeric_limits<int32_t>::max();
    EXPECT_THROW(cursor.ReadUInt16(), std::out_of_range);

    VyrBinary empty;
    EXPECT_THROW(empty.ReadByte(), std::out_of_range);
}

TEST(VyrBinary, LastBytesOfTheArrayAreReachable)
{
    std::vector<uint8_t> bytes{0, 0, 0, 0x34, 0x12};
    VyrBinary cursor;
    cursor.Buffer = bytes;
    // A read ending exactly at the array's end is allowed: 3 + 2 = 5.
    cursor.Position = 3;
    EXPECT_EQ(cursor.ReadUInt16(), 0x1234);
    EXPECT_EQ(cursor.Position, 5);
}

} // namespace

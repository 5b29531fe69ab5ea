/*
 * Each Read or Write checks room for its width at Position, then moves the bytes lowest first and
 * advances Position by that width, so a failing call throws before touching anything. Signed and
 * float values travel as the unsigned integer of the same width.
 */
#include "VyrBinary.h"

#include <bit>
#include <stdexcept>

namespace libvyrnet {

void VyrBinary::CheckRoom(std::size_t width) const
{
    // A negative Position, taken as unsigned, lies past any array.
    const uint64_t start = static_cast<uint32_t>(Position);
    if (start + width > Buffer.size()) throw std::out_of_range("Index was outside the bounds of the array.");
}

template <typename Unsigned> Unsigned VyrBinary::ReadLittleEndian()
{
    CheckRoom(sizeof(Unsigned));
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
        value |= static_cast<Unsigned>(static_cast<Unsigned>(Buffer[Position + i]) << (8 * i));
    Position += static_cast<int32_t>(sizeof(Unsigned));
    return value;
}

template <typename Unsigned> void VyrBinary::WriteLittleEndian(Unsigned value)
{
    CheckRoom(sizeof(Unsigned));
    // Shifting right by 8i writes the lowest byte first.
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) Buffer[Position + i] = static_cast<uint8_t>(value >> (8 * i));
    Position += static_cast<int32_t>(sizeof(Unsigned));
}

uint8_t VyrBinary::ReadByte() { return ReadLittleEndian<uint8_t>(); }
int32_t VyrBinary::ReadInt32() { return static_cast<int32_t>(ReadLittleEndian<uint32_t>()); }
uint16_t VyrBinary::ReadUInt16() { return ReadLittleEndian<uint16_t>(); }
int64_t VyrBinary::ReadInt64() { return static_cast<int64_t>(ReadLittleEndian<uint64_t>()); }
uint32_t VyrBinary::ReadUInt32() { return ReadLittleEndian<uint32_t>(); }
// bit_cast keeps the stored bits, with no numeric conversion.
float VyrBinary::ReadSingle() { return std::bit_cast<float>(ReadLittleEndian<uint32_t>()); }

void VyrBinary::WriteByte(uint8_t value) { WriteLittleEndian(value); }
void VyrBinary::Write(uint16_t value) { WriteLittleEndian(value); }
void VyrBinary::Write(int32_t value) { WriteLittleEndian(static_cast<uint32_t>(value)); }
void VyrBinary::Write(uint32_t value) { WriteLittleEndian(value); }
void VyrBinary::Write(int64_t value) { WriteLittleEndian(static_cast<uint64_t>(value)); }
void VyrBinary::Write(float value) { WriteLittleEndian(std::bit_cast<uint32_t>(value)); }

} // namespace libvyrnet

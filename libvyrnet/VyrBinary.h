#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace libvyrnet {

// Little-endian read/write cursor over a byte array. Its owner points Buffer and Position at the
// array and offset to use before each header read or write; nothing is copied.
class VyrBinary {
public:
    std::span<uint8_t> Buffer;
    int32_t Position = 0;

    // A value that does not fit before the end of Buffer throws std::out_of_range and leaves
    // Position (and, for writes, the array) unchanged.
    uint8_t ReadByte();
    int32_t ReadInt32();
    uint16_t ReadUInt16();
    int64_t ReadInt64();
    uint32_t ReadUInt32();
    float ReadSingle();

    void WriteByte(uint8_t value);
    void Write(uint16_t value);
    void Write(int32_t value);
    void Write(uint32_t value);
    void Write(int64_t value);
    void Write(float value);

private:
    template <typename Unsigned> Unsigned ReadLittleEndian();
    template <typename Unsigned> void WriteLittleEndian(Unsigned value);
    void CheckRoom(std::size_t width) const;
};

} // namespace libvyrnet

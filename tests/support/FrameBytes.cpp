/*
 * Builds frame bytes by hand, with every multi-byte field little-endian. FrameBytes writes a
 * 16-byte header (version, type, 8-byte timestamp, 2 zero bytes, 4-byte length) followed by the
 * caller's bytes. MetadataFrame and VideoFrame build on it with version 1 and types 1 and 2.
 */
#include "FrameBytes.h"

namespace vyrtest {

namespace {

void PutLittleEndian(std::vector<uint8_t>& target, uint64_t value, int width)
{
    // Lowest byte first: value 0x0102 at width 4 gives 02 01 00 00.
    for (int i = 0; i < width; ++i) target.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

std::vector<uint8_t> FrameBytes(uint8_t version, uint8_t type, int64_t timestamp, int32_t length,
                                const std::vector<uint8_t>& rest)
{
    std::vector<uint8_t> bytes{version, type};
    // A negative timestamp goes out as its two's-complement bytes.
    PutLittleEndian(bytes, static_cast<uint64_t>(timestamp), 8);
    PutLittleEndian(bytes, 0, 2);
    // The length is taken as given and not computed from rest, so a test can write one that
    // disagrees with the bytes that follow.
    PutLittleEndian(bytes, static_cast<uint32_t>(length), 4);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

std::vector<uint8_t> MetadataFrame(std::string_view text, int64_t timestamp)
{
    return FrameBytes(1, 1, timestamp, static_cast<int32_t>(text.size()), std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> VideoFrame(int32_t tag, size_t payload)
{
    std::vector<uint8_t> rest;
    PutLittleEndian(rest, static_cast<uint32_t>(tag), 4);
    // Four tag bytes, then 0x5A up to 32 + payload bytes. With payload 10, rest is 42 bytes and
    // the frame is 58.
    rest.resize(32 + payload, 0x5A);
    // The tag also serves as the timestamp.
    return FrameBytes(1, 2, tag, static_cast<int32_t>(rest.size()), rest);
}

void Append(std::vector<uint8_t>& target, const std::vector<uint8_t>& bytes)
{
    target.insert(target.end(), bytes.begin(), bytes.end());
}

} // namespace vyrtest

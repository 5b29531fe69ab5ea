#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vyrtest {

// The wire bytes of one frame, written by hand so tests can also write what the library never
// would: a header (version, type, timestamp, reserved 0, length), extended header bytes and payload.
std::vector<uint8_t> FrameBytes(uint8_t version, uint8_t type, int64_t timestamp, int32_t length,
                                const std::vector<uint8_t>& rest);

// A well-formed metadata frame carrying the text.
std::vector<uint8_t> MetadataFrame(std::string_view text, int64_t timestamp = 0);

// A well-formed video frame: 32 extended-header bytes (VideoInt1 = tag) and payload bytes.
std::vector<uint8_t> VideoFrame(int32_t tag, size_t payload);

void Append(std::vector<uint8_t>& target, const std::vector<uint8_t>& bytes);

} // namespace vyrtest

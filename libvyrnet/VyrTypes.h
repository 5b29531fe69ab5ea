#pragma once

#include <cstdint>

namespace libvyrnet {

// Frame kinds; also the frame type byte on the wire.
enum class VyrFrameType : int32_t { None = 0, Metadata = 1, Video = 2, Audio = 4 };

constexpr VyrFrameType operator|(VyrFrameType a, VyrFrameType b)
{
    return static_cast<VyrFrameType>(static_cast<int32_t>(a) | static_cast<int32_t>(b));
}
constexpr VyrFrameType operator&(VyrFrameType a, VyrFrameType b)
{
    return static_cast<VyrFrameType>(static_cast<int32_t>(a) & static_cast<int32_t>(b));
}
constexpr bool HasFlag(VyrFrameType value, VyrFrameType flag) { return (value & flag) == flag; }

enum class VyrQuality : int32_t { Default = 0, Low = 1, Medium = 50, High = 100 };

enum class VyrReceiveFlags : int32_t { None = 0, Preview = 1, IncludeCompressed = 2, CompressedOnly = 4 };

constexpr VyrReceiveFlags operator|(VyrReceiveFlags a, VyrReceiveFlags b)
{
    return static_cast<VyrReceiveFlags>(static_cast<int32_t>(a) | static_cast<int32_t>(b));
}
constexpr VyrReceiveFlags operator&(VyrReceiveFlags a, VyrReceiveFlags b)
{
    return static_cast<VyrReceiveFlags>(static_cast<int32_t>(a) & static_cast<int32_t>(b));
}
constexpr bool HasFlag(VyrReceiveFlags value, VyrReceiveFlags flag) { return (value & flag) == flag; }

// The video format a receiver would like; kept with the receiver and read by nothing. Callers pass 0.
enum class VyrPreferredVideoFormat : int32_t {};

// What a connection's Changed event reports.
// MetadataSubscribed: the peer has just subscribed to metadata on the connection.
enum class VyrEventType : int32_t { None = 0, TallyChanged = 1, Disconnected = 2, RedirectChanged = 3, MetadataSubscribed = 4 };

struct VyrEventArgs {
    VyrEventType Type = VyrEventType::None;
};

} // namespace libvyrnet

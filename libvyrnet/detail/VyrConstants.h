#pragma once

#include <cstdint>

namespace libvyrnet {

// Tuning constants of the library: buffer, pool and queue sizes, and the default port range.
struct VyrConstants {
    static constexpr int32_t SocketSendBufferSize = 65536;
    static constexpr int32_t MediaSocketReceiveBufferSize = 8388608;
    static constexpr int32_t MetadataSocketReceiveBufferSize = 65536;
    static constexpr int32_t MaxFrameLength = 10485760;
    static constexpr int32_t ReceiveBufferSize = 1048576;
    static constexpr int32_t VideoFramePoolCount = 4;
    static constexpr int32_t AudioFramePoolCount = 10;
    static constexpr int32_t VideoFrameInitialSize = 65536;
    static constexpr int32_t FrameInitialSize = 65536;
    // A connection's receive frames start this small and grow to the frames that arrive, so an
    // idle connection that has had only control texts holds little.
    static constexpr int32_t ReceiveFrameInitialSize = 1024;
    static constexpr int32_t MediaSendPoolCount = 4;
    static constexpr int32_t MetadataSendPoolCount = 64;
    static constexpr int32_t MaxQueuedMetadata = 60;
    // Bytes of ordinary texts that one connection's queue holds at most, beside its count, and that
    // all connections of the process hold together: texts that nobody takes cost a bounded amount.
    static constexpr int64_t MaxQueuedMetadataBytes = int64_t{16} << 20;
    static constexpr int64_t MaxQueuedMetadataBytesPerProcess = int64_t{64} << 20;
    static constexpr int32_t DefaultNetworkPortStart = 6400;
    static constexpr int32_t DefaultNetworkPortEnd = 6600;
    static constexpr const char* UrlPrefix = "vyr://";

    // Kept apart from the tuning table: the port a discovery server listens on when its URL names none.
    static constexpr int32_t DefaultServerPort = 6399;
};

} // namespace libvyrnet

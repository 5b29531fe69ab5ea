#pragma once

#include <atomic>
#include <cstdint>

namespace libvyrnet {

// The bytes of ordinary texts that all connections of the process hold for their owners, against
// VyrConstants::MaxQueuedMetadataBytesPerProcess: many peers whose texts nobody takes together hold
// no more than that. Any thread.
class VyrQueuedTextBytes {
public:
    VyrQueuedTextBytes() = delete;

    // True when bytes more stay within the bound; they are then counted until Give.
    static bool Take(int64_t bytes);
    static void Give(int64_t bytes);
    static int64_t Held() { return HeldBytes.load(); }

private:
    static std::atomic<int64_t> HeldBytes;
};

} // namespace libvyrnet

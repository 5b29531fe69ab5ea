#pragma once

#include <atomic>
#include <cstdint>

namespace libvyrnet {

// The bytes of ordinary texts that connections hold for their owners, against one bound: the
// process's (VyrConstants::MaxQueuedMetadataBytesPerProcess), so that many peers whose texts nobody
// takes together hold no more than that. Any thread.
class VyrQueuedTextBytes {
public:
    explicit VyrQueuedTextBytes(int64_t limit) : Limit(limit) {}

    static VyrQueuedTextBytes& Process();

    // True when bytes more stay within the bound; they are then counted until Give.
    bool Take(int64_t bytes);
    void Give(int64_t bytes) { HeldBytes.fetch_sub(bytes); }
    int64_t Held() const { return HeldBytes.load(); }

private:
    const int64_t Limit;
    std::atomic<int64_t> HeldBytes{0};
};

} // namespace libvyrnet

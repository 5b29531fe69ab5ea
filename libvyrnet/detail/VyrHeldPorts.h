#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace libvyrnet {

// The ports this process's senders listen on. A sender's port search steps over them without a
// system call each, so that making N senders costs system calls in proportion to N; ports that
// other programs hold are still found by trying them. Its lock is taken and let go at once, with
// no other lock taken under it.
class VyrHeldPorts {
public:
    // The one list of the process; never destroyed, so a sender released late still finds it.
    static VyrHeldPorts& Instance();

    // The first port from `from` on that no sender of this process holds; past `end` when every
    // port up to `end` is held.
    int64_t FirstNotHeld(int64_t from, int64_t end) const;
    void Hold(uint16_t port);
    void Release(uint16_t port);

private:
    VyrHeldPorts() = default;

    mutable std::mutex Lock;
    std::set<uint16_t> Ports;
};

} // namespace libvyrnet

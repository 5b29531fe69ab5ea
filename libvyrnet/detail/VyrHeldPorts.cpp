/*
 * Keeps the ports held by this process's senders in one process-wide ordered set behind its mutex.
 */
#include "detail/VyrHeldPorts.h"

#include <limits>

namespace libvyrnet {

VyrHeldPorts& VyrHeldPorts::Instance()
{
    static VyrHeldPorts* const instance = new VyrHeldPorts();
    return *instance;
}

int64_t VyrHeldPorts::FirstNotHeld(int64_t from, int64_t end) const
{
    // Outside the port numbers nothing is held; the bind refuses such a port.
    if (from < 0 || from > std::numeric_limits<uint16_t>::max()) return from;
    std::scoped_lock lock(Lock);
    // Steps while each held port equals the candidate: with 5000 and 5001 held, FirstNotHeld(5000,
    // 5010) returns 5002, and so does an end of 5001.
    for (auto held = Ports.lower_bound(static_cast<uint16_t>(from));
         from <= end && held != Ports.end() && *held == from; ++held)
        ++from;
    return from;
}

void VyrHeldPorts::Hold(uint16_t port)
{
    std::scoped_lock lock(Lock);
    Ports.insert(port);
}

void VyrHeldPorts::Release(uint16_t port)
{
    std::scoped_lock lock(Lock);
    Ports.erase(port);
}

} // namespace libvyrnet

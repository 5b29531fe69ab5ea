#pragma once

#include <cstdint>

namespace libvyrnet {

// Where a registry entry stands. The registry itself writes only Local and Discovered; the pending
// states belong to back-ends whose platform completes registrations asynchronously.
enum class VyrDiscoveryEntryState : int32_t {
    Local = 0,
    RegisterPending = 1,
    DeregisterPending = 2,
    DeregisterPendingReregister = 3,
    RegisterPendingDeregister = 4,
    Registered = 5,
    Discovered = 6,
};

} // namespace libvyrnet

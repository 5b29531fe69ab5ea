#pragma once

#include <cstdint>

namespace libvyrnet {

// Tally pair: 1 means on, 0 off. Trivially copyable and eight bytes wide, so a connection can keep
// it in a std::atomic and readers see the old pair or the new one, never half of each.
struct VyrTally {
    int32_t Preview = 0;
    int32_t Program = 0;

    bool operator==(const VyrTally&) const = default;
};

} // namespace libvyrnet

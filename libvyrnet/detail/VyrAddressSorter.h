#pragma once

#include <cstdint>

namespace libvyrnet {

class VyrAddress;

// Orders addresses by their full names in the current culture's collation, the order of the
// registry's name list.
class VyrAddressSorter {
public:
    // 0 when either address is absent.
    int32_t Compare(const VyrAddress* a, const VyrAddress* b) const;
};

} // namespace libvyrnet

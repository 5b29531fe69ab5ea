/*
 * Compares two addresses by their text forms, using the current culture's collation.
 */
#include "detail/VyrAddressSorter.h"

#include "VyrAddress.h"
#include "VyrCulture.h"

namespace libvyrnet {

int32_t VyrAddressSorter::Compare(const VyrAddress* a, const VyrAddress* b) const
{
    // A null on either side compares as equal.
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    return VyrCulture::Compare(a->ToString(), b->ToString());
}

} // namespace libvyrnet

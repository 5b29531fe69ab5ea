#include "detail/VyrQueuedTextBytes.h"

#include "detail/VyrConstants.h"

namespace libvyrnet {

VyrQueuedTextBytes& VyrQueuedTextBytes::Process()
{
    // Trivially destroyed: connections released during the destruction of statics still count.
    static VyrQueuedTextBytes process(VyrConstants::MaxQueuedMetadataBytesPerProcess);
    return process;
}

bool VyrQueuedTextBytes::Take(int64_t bytes)
{
    int64_t held = HeldBytes.load();
    do {
        if (held + bytes > Limit) return false;
    } while (!HeldBytes.compare_exchange_weak(held, held + bytes));
    return true;
}

} // namespace libvyrnet

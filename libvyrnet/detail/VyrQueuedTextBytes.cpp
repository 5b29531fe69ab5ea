#include "detail/VyrQueuedTextBytes.h"

#include "detail/VyrConstants.h"

namespace libvyrnet {

std::atomic<int64_t> VyrQueuedTextBytes::HeldBytes{0};

bool VyrQueuedTextBytes::Take(int64_t bytes)
{
    int64_t held = HeldBytes.load();
    do {
        if (held + bytes > VyrConstants::MaxQueuedMetadataBytesPerProcess) return false;
    } while (!HeldBytes.compare_exchange_weak(held, held + bytes));
    return true;
}

void VyrQueuedTextBytes::Give(int64_t bytes) { HeldBytes.fetch_sub(bytes); }

} // namespace libvyrnet

#include "VyrBase.h"

namespace libvyrnet {

void VyrBase::Dispose() { Dispose(true); }

void VyrBase::Dispose(bool disposing)
{
    // exchange makes a racing second release a no-op instead of a double release
    if (Disposed.load() || Disposing.exchange(true)) return;
    if (disposing) DisposeInternal();
    Disposed.store(true);
}

} // namespace libvyrnet

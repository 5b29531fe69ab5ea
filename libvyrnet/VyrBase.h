#pragma once

#include <atomic>

namespace libvyrnet {

// Root of the library's disposable objects: Dispose() runs the release step once. Destructors only
// free memory; release work lives in DisposeInternal so owners decide when it happens.
class VyrBase {
public:
    VyrBase() = default;
    VyrBase(const VyrBase&) = delete;
    VyrBase& operator=(const VyrBase&) = delete;
    virtual ~VyrBase() = default;

    void Dispose();
    virtual void Dispose(bool disposing);

    bool IsDisposed() const { return Disposed.load(); }
    bool IsDisposing() const { return Disposing.load(); }

protected:
    virtual void DisposeInternal() {}

    // Tested by worker code (receive handlers, queue operations, discovery threads) to stop.
    std::atomic<bool> Disposing{false};
    std::atomic<bool> Disposed{false};
};

} // namespace libvyrnet

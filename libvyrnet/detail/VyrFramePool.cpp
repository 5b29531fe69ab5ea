/*
 * Get makes new frames until the count given at construction is used up, then reuses those given
 * back through Return in FIFO order; one mutex guards the queue and the unmade count.
 */
#include "detail/VyrFramePool.h"

namespace libvyrnet {

VyrFramePool::VyrFramePool(int32_t count, int32_t size, bool resizable)
    : unmade(count > 0 ? count : 0)
    , frameSize(size)
    , frameResizable(resizable)
{
}

std::unique_ptr<VyrFrame> VyrFramePool::Get()
{
    std::scoped_lock guard(lock);
    if (unmade > 0) {
        --unmade;
        return std::make_unique<VyrFrame>(frameSize, frameResizable);
    }
    if (frames.Empty()) return nullptr;
    return frames.Pop();
}

void VyrFramePool::Return(std::unique_ptr<VyrFrame> frame)
{
    if (!frame) return;
    std::scoped_lock guard(lock);
    frames.Push(std::move(frame));
}

int32_t VyrFramePool::Count() const
{
    std::scoped_lock guard(lock);
    return static_cast<int32_t>(frames.Size()) + unmade;
}

void VyrFramePool::DisposeInternal()
{
    unmade = 0;
    while (!frames.Empty()) frames.Pop()->Dispose();
}

} // namespace libvyrnet

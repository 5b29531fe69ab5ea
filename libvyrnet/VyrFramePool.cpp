/*
 * Holds a lock-guarded set of frames made up front: Get hands one out, or null when none is left,
 * and Return puts one back.
 */
#include "VyrFramePool.h"

namespace libvyrnet {

VyrFramePool::VyrFramePool(int32_t count, int32_t size, bool resizable)
{
    for (int32_t i = 0; i < count; ++i) frames.Push(std::make_unique<VyrFrame>(size, resizable));
}

std::unique_ptr<VyrFrame> VyrFramePool::Get()
{
    std::scoped_lock guard(lock);
    if (frames.Empty()) return nullptr;
    return frames.Pop();
}

void VyrFramePool::Return(std::unique_ptr<VyrFrame> frame)
{
    // A null frame is ignored.
    if (!frame) return;
    std::scoped_lock guard(lock);
    frames.Push(std::move(frame));
}

int32_t VyrFramePool::Count() const
{
    std::scoped_lock guard(lock);
    return static_cast<int32_t>(frames.Size());
}

// Disposes each pooled frame without taking the lock; frames handed out are not touched.
void VyrFramePool::DisposeInternal()
{
    while (!frames.Empty()) frames.Pop()->Dispose();
}

} // namespace libvyrnet

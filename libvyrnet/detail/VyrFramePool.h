#pragma once

#include "VyrBase.h"
#include "detail/VyrFifo.h"
#include "VyrFrame.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace libvyrnet {

// Receive frames in a FIFO queue. A frame is made when it is first needed: Get hands out a new
// frame while fewer than the count were made, so the order is that of a pool made whole at once
// and a connection that receives nothing owns no frame. A frame is owned by whoever holds its
// unique_ptr: the pool while queued, else the connection or the consumer that took it.
class VyrFramePool : public VyrBase {
public:
    VyrFramePool(int32_t count, int32_t size, bool resizable);

    // A new frame while fewer than the count were made, else the frame at the head of the queue,
    // or null when it is empty.
    std::unique_ptr<VyrFrame> Get();
    // Appends the frame at the tail; accepts frames the pool did not make. A null frame is ignored:
    // queued, it would later be handed out as if the pool were empty while Count said otherwise.
    void Return(std::unique_ptr<VyrFrame> frame);
    // Frames queued or not made yet.
    int32_t Count() const;

protected:
    // Disposes the frames queued at that moment. The owner guarantees no Get or Return runs then.
    void DisposeInternal() override;

private:
    mutable std::mutex lock;
    VyrFifo<std::unique_ptr<VyrFrame>> frames;
    int32_t unmade;
    int32_t frameSize;
    bool frameResizable;
};

} // namespace libvyrnet

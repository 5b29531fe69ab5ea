#pragma once

#include "VyrBase.h"
#include "VyrTypes.h"

#include <cstdint>

namespace libvyrnet {

// What a frame and a metadata item share: their kind and their timestamp.
class VyrFrameBase : public VyrBase {
public:
    virtual VyrFrameType FrameType() const { return VyrFrameType::None; }
    virtual int64_t Timestamp() const { return 0; }
    virtual void SetTimestamp(int64_t) {}
};

} // namespace libvyrnet

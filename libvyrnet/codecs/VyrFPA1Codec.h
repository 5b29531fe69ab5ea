#pragma once

#include "VyrBase.h"

#include <cstdint>
#include <vector>

namespace libvyrnet::codecs {

// Working memory of the compressed-video decoder: one receive-sized buffer, made with the codec and
// dropped on release.
class VyrFPA1Codec : public VyrBase {
public:
    VyrFPA1Codec();

    std::vector<uint8_t> Buffer;

protected:
    void DisposeInternal() override;
};

} // namespace libvyrnet::codecs

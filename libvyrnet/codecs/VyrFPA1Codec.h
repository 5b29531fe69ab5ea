#pragma once

#include "VyrBase.h"

#include <cstdint>
#include <vector>

namespace libvyrnet::codecs {

// Working memory of the compressed-video decoder: one buffer, empty until the decoder first needs
// it (a receiver that never decodes holds none), and dropped on release.
class VyrFPA1Codec : public VyrBase {
public:
    VyrFPA1Codec();

    std::vector<uint8_t> Buffer;

protected:
    void DisposeInternal() override;
};

} // namespace libvyrnet::codecs

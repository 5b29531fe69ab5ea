#include "codecs/VyrFPA1Codec.h"

#include "VyrConstants.h"

namespace libvyrnet::codecs {

VyrFPA1Codec::VyrFPA1Codec() : Buffer(VyrConstants::ReceiveBufferSize) {}

void VyrFPA1Codec::DisposeInternal()
{
    Buffer.clear();
    Buffer.shrink_to_fit();
}

} // namespace libvyrnet::codecs

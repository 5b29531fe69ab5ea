/*
 * Frees the decoder's working buffer, capacity included, when the codec is disposed.
 */
#include "codecs/VyrFPA1Codec.h"

namespace libvyrnet::codecs {

VyrFPA1Codec::VyrFPA1Codec() = default;

void VyrFPA1Codec::DisposeInternal()
{
    Buffer.clear();
    Buffer.shrink_to_fit();
}

} // namespace libvyrnet::codecs

// Arbitrary texts through the sender-information reader.
#include "VyrLogging.h"
#include "detail/VyrSenderInfo.h"

#include <cstdint>
#include <string_view>

using namespace libvyrnet;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Logging is given an empty file name once, in the start-up hook, before any input is read.
    VyrLogging::SetFilename("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Only a crash counts as failure; the result is dropped.
    const auto info = VyrSenderInfo::FromXML(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)info;
    return 0;
}

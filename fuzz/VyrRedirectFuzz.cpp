// Arbitrary texts through the redirect document reader; an address it reads must come back
// unchanged through the writer and the reader again.
#include "VyrLogging.h"
#include "VyrRedirect.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace libvyrnet;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VyrLogging::SetFilename("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = VyrRedirect::FromXML(text);
    if (!address) return 0;
    if (VyrRedirect::FromXML(VyrRedirect::ToXML(*address)) != address) abort();
    return 0;
}

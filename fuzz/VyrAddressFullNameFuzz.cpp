// Feeds arbitrary texts, as received from the network, through the full-name functions.
#include "VyrAddress.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using libvyrnet::VyrAddress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = VyrAddress::IsValid(text);
    VyrAddress::GetMachineName(text);
    VyrAddress::GetName(text);
    const std::string unescaped = VyrAddress::UnescapeFullName(text);
    // Unescaping may keep a name's length or shorten it, never lengthen it; a longer result aborts
    // so the fuzzer reports the input.
    if (unescaped.size() > text.size()) {
        std::abort();
    }
    // Each input is tried twice: as received and once unescaped.
    for (const std::string_view name : {text, std::string_view(unescaped)}) {
        const auto address = VyrAddress::Create(name, 6400);
        // Only the raw text is held to IsValid: an address made from text it refused aborts.
        if (address && !valid && name == text) {
            std::abort();
        }
        if (address) {
            address->ToString();
        }
    }
    return 0;
}

// Feeds arbitrary texts, as a discovery server could send them, through the address document reader.
#include "VyrAddress.h"
#include "VyrLogging.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

using libvyrnet::VyrAddress;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Most inputs are logged as invalid XML: keep those lines out of the user's storage folder.
    libvyrnet::VyrLogging::SetFilename("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto address = VyrAddress::FromXML(text);
        if (!address) {
            return 0;
        }
        // What was read must write a document that reads back to the same address.
        const auto again = VyrAddress::FromXML(address->ToXML());
        if (!again || again->ToString() != address->ToString() || again->Port != address->Port ||
            again->Removed != address->Removed || *again->Addresses() != *address->Addresses()) {
            std::abort();
        }
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}

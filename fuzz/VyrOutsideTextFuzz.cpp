// Arbitrary texts, as a peer, a discovery server or the settings file could give them: each is
// escaped for a log line as an outside text, and read as a URL whose address is logged in turn. A
// logged text must be valid UTF-8 without control, bidirectional-control or separator characters,
// and bounded whatever the input's length; the port a URL gives is a TCP port.
#include "VyrAddress.h"
#include "VyrDiscovery.h"
#include "VyrOutsideText.h"
#include "detail/VyrConstants.h"
#include "detail/VyrLogText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace libvyrnet;

namespace {

// Each character at most as "\uHHHH", then " ... (N more bytes)" with N of at most 20 digits.
constexpr std::size_t LongestLogged = VyrLogText::MaxCharacters * 6 + 40;

void CheckLogged(const std::string& logged)
{
    if (logged.size() > LongestLogged) std::abort();
    const auto* bytes = reinterpret_cast<const uint8_t*>(logged.data());
    const auto length = static_cast<int32_t>(logged.size());
    for (int32_t index = 0; index < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0) std::abort();
        const int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
            u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckLogged(std::string() + VyrOutsideText(std::string(text)));
    for (const int32_t defaultPort : {0, VyrConstants::DefaultServerPort}) {
        const auto address = VyrDiscovery::AddressOfUrl(text, defaultPort);
        if (!address) continue;
        const int32_t port = address->Port.load();
        if (port < 1 || port > 65535) std::abort();
        CheckLogged(VyrLogText::Outside(address->ToString()));
    }
    return 0;
}

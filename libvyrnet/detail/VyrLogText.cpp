#include "detail/VyrLogText.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace libvyrnet {

namespace {

void AppendEscape(std::string& out, const char* format, unsigned value)
{
    char escape[16];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

// Bidirectional controls (marks, embeddings, overrides and isolates) and the byte-order mark: shown
// as they are, they make a line display in another order than it was written.
bool IsReordering(UChar32 c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF;
}

} // namespace

std::string VyrLogText::Outside(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), std::numeric_limits<int32_t>::max()));
    std::string out;
    int32_t index = 0;
    for (std::size_t characters = 0; index < length && characters < MaxCharacters; ++characters) {
        const int32_t start = index;
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0) {
            // Each byte of a malformed sequence on its own, so the count of bytes stays visible.
            index = start + 1;
            AppendEscape(out, "\\x%02X", bytes[start]);
            continue;
        }
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F)
            AppendEscape(out, "\\x%02X", static_cast<unsigned>(c));
        else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || IsReordering(c))
            AppendEscape(out, "\\u%04X", static_cast<unsigned>(c));
        else
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
    }
    const std::size_t left = text.size() - static_cast<std::size_t>(index);
    if (left > 0) out += " ... (" + std::to_string(left) + " more bytes)";
    return out;
}

} // namespace libvyrnet

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace libvyrnet {

// How a text that came from outside (a peer, a server, a file) goes into a log line: bounded, so a
// sender cannot fill the disk, and escaped, so it can never start a line of its own.
class VyrLogText {
public:
    VyrLogText() = delete;

    static constexpr std::size_t MaxCharacters = 256;

    // The first MaxCharacters characters, then " ... (N more bytes)" when the text is longer. A
    // backslash, a control character (C0, DEL, C1), a line or paragraph separator, a bidirectional
    // control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), the byte-order mark
    // U+FEFF and a byte that is not part of valid UTF-8 are written as escapes (\\, \n, \r, \t,
    // \xHH, \uHHHH); every other character stays as it is.
    static std::string Outside(std::string_view text);
};

} // namespace libvyrnet

#include "ShownLines.h"

#include <algorithm>

namespace Lattix {

namespace {

// The length in bytes of the line break that starts at this byte, or 0 when none does.
std::size_t BreakAt(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t offset) {
        return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0;
    };
    switch (byte(0)) {
    case '\r':
        return byte(1) == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
        return 1;
    case 0xC2: // U+0085, next line
        return byte(1) == 0x85 ? 2 : 0;
    case 0xE2: // U+2028 and U+2029, line and paragraph separators
        return byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9) ? 3 : 0;
    default:
        return 0;
    }
}

// The line converted up to MaxLength characters (UTF-16 code units, as a QString counts them).
QString Cut(std::string_view line)
{
    // No character takes more than four bytes, so this holds more characters than are shown; a
    // character cut in two at its end lands beyond what is kept.
    const std::string_view head = line.substr(0, (ShownLines::MaxLength + 1) * 4);
    QString shown = QString::fromUtf8(head.data(), static_cast<qsizetype>(head.size()));
    if (head.size() == line.size() && shown.size() <= ShownLines::MaxLength)
        return shown;
    qsizetype kept = ShownLines::MaxLength;
    if (shown.at(kept - 1).isHighSurrogate())
        --kept;
    shown.truncate(kept);
    return shown + ShownLines::Ellipsis;
}

} // namespace

ShownLines::ShownLines(std::string_view text, int maxLines)
{
    maxLines = std::max(maxLines, 1);
    std::size_t start = 0;
    for (;;) {
        if (lines.size() == maxLines) {
            if (!lines.last().endsWith(Ellipsis))
                lines.last() += Ellipsis;
            return;
        }
        std::size_t end = start;
        std::size_t breakLength = 0;
        while (end < text.size() && (breakLength = BreakAt(text, end)) == 0)
            ++end;
        lines << Cut(text.substr(start, end - start));
        if (end == text.size())
            return;
        start = end + breakLength;
    }
}

} // namespace Lattix

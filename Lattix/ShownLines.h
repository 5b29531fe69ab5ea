#pragma once

#include <QStringList>

#include <string_view>

namespace Lattix {

// The first lines of a text of any size, ready to be shown: read in place from the UTF-8 text, so
// that a stored name of megabytes costs no more to show than a short one. A line ends at any line
// break (CR LF, CR, LF, VT, FF, NEL, LS or PS).
class ShownLines {
public:
    // A line longer than this is cut: no label or tip shows more of it.
    static constexpr qsizetype MaxLength = 300;
    static constexpr QChar Ellipsis = QChar(0x2026);

    // At most maxLines (at least one) lines of the text. A line that was cut ends in an ellipsis, and
    // so does the last line when lines were left out.
    ShownLines(std::string_view text, int maxLines);

    const QStringList& Lines() const { return lines; }

private:
    QStringList lines;
};

} // namespace Lattix

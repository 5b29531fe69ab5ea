/*
 * Joins an outside text to a log line only in bounded, escaped form.
 */
#include "VyrOutsideText.h"

#include "detail/VyrLogText.h"

namespace libvyrnet {

std::string operator+(std::string line, const VyrOutsideText& text)
{
    line += VyrLogText::Outside(text.Text);
    return line;
}

} // namespace libvyrnet

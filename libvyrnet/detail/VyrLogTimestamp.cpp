/*
 * Caches the formatted text of one second and one culture in the object's own fields.
 */
#include "detail/VyrLogTimestamp.h"

#include "VyrCulture.h"

namespace libvyrnet {

void VyrLogTimestamp::AppendTo(std::string& line, std::chrono::system_clock::time_point when)
{
    const auto whole = std::chrono::floor<std::chrono::seconds>(when);
    // Read on every call, so a culture change within a second still reformats.
    const std::string current = VyrCulture::CurrentName();
    if (whole != second || current != culture) {
        text = VyrCulture::FormatGeneralDateTime(whole);
        second = whole;
        culture = current;
    }
    line += text;
}

} // namespace libvyrnet

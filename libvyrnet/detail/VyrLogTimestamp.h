#pragma once

#include <chrono>
#include <string>

namespace libvyrnet {

// The time stamp of log lines. Formatting a date takes microseconds and a stamp shows whole
// seconds, so the text of the last second asked for is kept and made again only when the second
// or the current culture changes. Not locked: its owner's lock guards it.
class VyrLogTimestamp {
public:
    // Appends the general date and time (VyrCulture) of the second that holds when.
    void AppendTo(std::string& line, std::chrono::system_clock::time_point when);

private:
    std::chrono::sys_seconds second = std::chrono::sys_seconds::min();
    std::string culture;
    std::string text;
};

} // namespace libvyrnet

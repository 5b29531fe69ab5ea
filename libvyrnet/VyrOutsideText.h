#pragma once

#include <string>
#include <utility>

namespace libvyrnet {

// A text from outside the process that an object keeps, above all a source's name (a discovery
// server, a name service or another program chose it). Joined to a log line with +, it goes through
// VyrLogText::Outside, bounded and escaped; everything else reads it with Value(), so logging it
// raw takes a call that shows.
class VyrOutsideText {
public:
    explicit VyrOutsideText(std::string text) : Text(std::move(text)) {}

    const std::string& Value() const { return Text; }

    friend std::string operator+(std::string line, const VyrOutsideText& text);

private:
    std::string Text;
};

} // namespace libvyrnet

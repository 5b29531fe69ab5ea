#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace libvyrnet {

// The "full text" of a caught failure for the log: its type, its message and where it was caught.
class VyrFailure {
public:
    static std::string Text(const std::exception& failure,
                            std::source_location where = std::source_location::current());
};

} // namespace libvyrnet

#pragma once

#include <optional>
#include <string>

namespace libvyrnet {

// A redirect that a monitoring receiver saw: the announced address, absent when the document named
// none, empty when it points nowhere.
struct VyrRedirectChangedEventArgs {
    std::optional<std::string> NewAddress;
};

} // namespace libvyrnet

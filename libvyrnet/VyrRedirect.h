#pragma once

#include "VyrBase.h"

#include <optional>
#include <string>
#include <string_view>

namespace libvyrnet {

// A sender's redirect of its receivers to another source. The redirect document names the address
// to connect to; an empty address sends the receivers back to the source that sent it.
class VyrRedirect : public VyrBase {
public:
    // <VyrRedirect NewAddress="..." /> with the escaped address; an absent address writes "".
    // Throws std::invalid_argument for an address that is not valid UTF-8.
    static std::string ToXML(std::optional<std::string_view> address);

    // The NewAddress attribute of the root element (any root name), may be empty; absent when the
    // text does not parse or has no such attribute. Never throws.
    static std::optional<std::string> FromXML(std::string_view text) noexcept;
};

} // namespace libvyrnet

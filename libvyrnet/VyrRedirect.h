#pragma once

#include "VyrBase.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace libvyrnet {

class VyrMetadata;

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

    // The document of the current target, as a sender greets each new receiver with it: the
    // upstream address when one is announced and not empty, else the redirect address.
    std::unique_ptr<VyrMetadata> CreateRedirectMetadata() const;

protected:
    // A sender's accept thread reads the target while it may change on another thread.
    mutable std::mutex AddressLock;
    std::optional<std::string> RedirectAddress;
    std::optional<std::string> UpstreamAddress;
};

} // namespace libvyrnet

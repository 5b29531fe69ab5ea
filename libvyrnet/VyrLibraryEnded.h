#pragma once

#include <stdexcept>
#include <string_view>

namespace libvyrnet {

// Thrown by the library's entry points (making a sender, a receiver, a redirect or the registry,
// registering a source, making a second VyrLibrary) once the library's end has begun: VyrLibrary
// has been destroyed, or the process is exiting. Nothing would serve what they made any more.
class VyrLibraryEnded : public std::logic_error {
public:
    // The operation that was refused, named in the message.
    explicit VyrLibraryEnded(std::string_view operation);
};

} // namespace libvyrnet

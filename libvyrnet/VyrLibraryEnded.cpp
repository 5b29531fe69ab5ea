/*
 * Builds the refusal's message: the refused operation's name, followed by a fixed explanation of
 * the library's end.
 */
#include "VyrLibraryEnded.h"

#include <string>

namespace libvyrnet {

VyrLibraryEnded::VyrLibraryEnded(std::string_view operation)
    : std::logic_error(std::string(operation)
                       + " after the library's end: VyrLibrary has been destroyed or the process is exiting, "
                         "and nothing of the library runs any more")
{
}

} // namespace libvyrnet

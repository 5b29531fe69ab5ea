#pragma once

#include <string_view>

namespace libvyrnet {

// Whether the library's end has begun in this process: VyrLibrary's destruction, or the process's
// exit (the process-exit hook) for a program that ends without it. The entry points that start
// something ask here and refuse once it has begun; releasing stays possible.
class VyrLibraryEnd {
public:
    VyrLibraryEnd() = delete;

    // The first step of VyrLibrary's end.
    static void Begin();
    static bool HasBegun();
    // Throws VyrLibraryEnded naming the operation once the end has begun.
    static void RefuseAfterEnd(std::string_view operation);
};

} // namespace libvyrnet

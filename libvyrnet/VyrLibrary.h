#pragma once

namespace libvyrnet {

// The library's lifetime in a program: made once, at the top of main, before anything else of the
// library is used; its destruction is the library's orderly end. It refuses new work on the thread
// pool, releases the process-wide objects from the top down (the shared redirect monitors, then the
// registry with its back-end and discovery-server client, their threads joined), lets the pool
// finish the work in hand for at most a second, stops it and joins its threads, then writes what
// the log still holds and joins its writer. No library handler runs after that; senders,
// receivers and redirects that the program still holds are left released or idle, and releasing
// them stays possible.
//
// From the moment the end begins, the entry points that would start something throw
// VyrLibraryEnded: making a sender, a receiver or a sender's redirect, SetRedirect, the registry's
// GetInstance and RegisterAddress. The end is for good: a second VyrLibrary in the same process
// throws (VyrLibraryEnded after the end, std::logic_error while the first lives); a forked child
// is another process and may make its own.
//
// A program that makes none still has its thread pool ended and its log written out while the
// process ends, after main has returned or exit was called (the process-exit hook), which is later
// and less complete; the entry points refuse from then on too.
class VyrLibrary {
public:
    VyrLibrary();
    ~VyrLibrary();
    VyrLibrary(const VyrLibrary&) = delete;
    VyrLibrary& operator=(const VyrLibrary&) = delete;

private:
    // A forked child that leaves through this object's scope must not end its parent's library.
    const int Process;
};

} // namespace libvyrnet

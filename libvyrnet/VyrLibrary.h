#pragma once

namespace libvyrnet {

// The library's lifetime in a program: made once, at the top of main, before anything else of the
// library is used; its destruction is the library's orderly end. It refuses new work on the thread
// pool, releases the process-wide objects from the top down (the shared redirect monitors, then the
// registry with its back-end and discovery-server client, their threads joined), lets the pool
// finish the work in hand for at most a second, stops it and joins its threads, then writes what
// the log still holds and joins its writer. No library handler runs after that; senders,
// receivers and redirects that the program still holds are left released or idle, and a library
// object used after the end does nothing on the network.
//
// A program that makes none still has its thread pool ended while the process ends, after main has
// returned (the process-exit hook), which is later and less complete.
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

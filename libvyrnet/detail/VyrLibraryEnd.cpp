/*
 * Keeps the end as one process-wide atomic flag, also counted as set once any thread has begun the
 * process's exit.
 */
#include "detail/VyrLibraryEnd.h"

#include "VyrLibraryEnded.h"
#include "detail/VyrProcessExit.h"

#include <atomic>
#include <thread>

namespace libvyrnet {

namespace {

std::atomic<bool> Begun{false};

} // namespace

void VyrLibraryEnd::Begin() { Begun = true; }

// Either source suffices; neither can be undone.
bool VyrLibraryEnd::HasBegun() { return Begun.load() || VyrProcessExit::ExitingThread() != std::thread::id(); }

void VyrLibraryEnd::RefuseAfterEnd(std::string_view operation)
{
    if (HasBegun()) throw VyrLibraryEnded(operation);
}

} // namespace libvyrnet

#include "VyrLibrary.h"

#include "VyrDiscovery.h"
#include "VyrFailure.h"
#include "VyrLogging.h"
#include "detail/VyrHostLookup.h"
#include "detail/VyrLibraryEnd.h"
#include "detail/VyrRedirectMonitors.h"
#include "detail/VyrThreadPool.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <stdexcept>

namespace libvyrnet {

namespace {

// The process whose VyrLibrary has been made: a forked child is another process and may make its
// own.
std::atomic<int> MadeIn{0};

} // namespace

VyrLibrary::VyrLibrary() : Process(::getpid())
{
    VyrLibraryEnd::RefuseAfterEnd("VyrLibrary");
    if (MadeIn.exchange(Process) == Process)
        throw std::logic_error("VyrLibrary: this process has made one already; a process makes one, at the top of main");
}

VyrLibrary::~VyrLibrary()
{
    if (::getpid() != Process) return;
    // Each step ends what could still call into the objects of the steps after it.
    VyrLibraryEnd::Begin();
    VyrThreadPool::RefuseWork();
    try {
        VyrRedirectMonitors::ReleaseAll();
        VyrDiscovery::ReleaseInstance();
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrLibrary");
    }
    VyrHostLookup::End();
    VyrThreadPool::End();
    VyrLogging::End();
}

} // namespace libvyrnet

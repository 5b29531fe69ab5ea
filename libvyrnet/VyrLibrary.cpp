#include "VyrLibrary.h"

#include "VyrDiscovery.h"
#include "VyrFailure.h"
#include "VyrLogging.h"
#include "detail/VyrHostLookup.h"
#include "detail/VyrRedirectMonitors.h"
#include "detail/VyrThreadPool.h"

#include <unistd.h>

#include <exception>

namespace libvyrnet {

VyrLibrary::VyrLibrary() : Process(::getpid()) {}

VyrLibrary::~VyrLibrary()
{
    if (::getpid() != Process) return;
    // Each step ends what could still call into the objects of the steps after it.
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

// The platform class and DNS-SD back-end a macOS or iOS build uses: the only file that names them.
#include "VyrDiscovery.h"
#include "VyrPlatform.h"
#include "mac/MacPlatform.h"
#include "mac/VyrDiscoveryMac.h"

namespace libvyrnet {

namespace {

bool IsApple(VyrPlatformKind kind)
{
    return kind == VyrPlatformKind::MacOS || kind == VyrPlatformKind::iOS;
}

} // namespace

std::unique_ptr<VyrPlatform> VyrPlatform::CreateForKind(VyrPlatformKind kind)
{
    if (IsApple(kind)) return std::make_unique<mac::MacPlatform>();
    return std::make_unique<VyrPlatform>();
}

std::shared_ptr<VyrDiscovery> VyrDiscovery::CreateForPlatform()
{
    if (IsApple(VyrPlatform::Kind())) return std::make_shared<mac::VyrDiscoveryMac>();
    // Without a back-end the registry keeps local entries only.
    return std::make_shared<VyrDiscovery>();
}

} // namespace libvyrnet

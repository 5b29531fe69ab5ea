// The platform class and DNS-SD back-end a Linux build uses: the only file that names them.
#include "VyrDiscovery.h"
#include "VyrPlatform.h"
#include "linux/LinuxPlatform.h"
#include "linux/VyrDiscoveryAvahi.h"

namespace libvyrnet {

std::unique_ptr<VyrPlatform> VyrPlatform::CreateForKind(VyrPlatformKind kind)
{
    if (kind == VyrPlatformKind::Linux) return std::make_unique<linux::LinuxPlatform>();
    return std::make_unique<VyrPlatform>();
}

std::shared_ptr<VyrDiscovery> VyrDiscovery::CreateForPlatform()
{
    if (VyrPlatform::Kind() == VyrPlatformKind::Linux) return std::make_shared<linux::VyrDiscoveryAvahi>();
    // Without a back-end the registry keeps local entries only.
    return std::make_shared<VyrDiscovery>();
}

} // namespace libvyrnet

// The platform class and DNS-SD back-end a Windows build uses: the only file that names them.
#include "VyrDiscovery.h"
#include "VyrPlatform.h"
#include "win32/VyrDiscoveryWin32.h"
#include "win32/Win32Platform.h"

namespace libvyrnet {

std::unique_ptr<VyrPlatform> VyrPlatform::CreateForKind(VyrPlatformKind kind)
{
    if (kind == VyrPlatformKind::Windows) return std::make_unique<win32::Win32Platform>();
    return std::make_unique<VyrPlatform>();
}

std::string VyrPlatform::GetBasicMachineName()
{
    return win32::Win32Platform::GetBasicMachineName();
}

std::shared_ptr<VyrDiscovery> VyrDiscovery::CreateForPlatform()
{
    if (VyrPlatform::Kind() == VyrPlatformKind::Windows) return std::make_shared<win32::VyrDiscoveryWin32>();
    // Without a back-end the registry keeps local entries only.
    return std::make_shared<VyrDiscovery>();
}

} // namespace libvyrnet

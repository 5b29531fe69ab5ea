#pragma once

#include <memory>

namespace libvyrnet {

class VyrAddress;

// A subscriber of the discovery registry: told when a known source's port or addresses change.
class IVyrDiscoveryNotify {
public:
    virtual ~IVyrDiscoveryNotify() = default;
    virtual void Notify(const std::shared_ptr<VyrAddress>& address) = 0;
};

} // namespace libvyrnet

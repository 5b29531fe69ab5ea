#pragma once

#include "VyrBase.h"
#include "detail/VyrDiscoveryEntryState.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace libvyrnet {

class VyrAddress;

// One source known to the registry. Back-ends derive their own entry kinds to hold the native
// registration and release it in their DisposeInternal, ending with this one.
class VyrDiscoveryEntry : public VyrBase, public std::enable_shared_from_this<VyrDiscoveryEntry> {
public:
    using Clock = std::chrono::system_clock;

    std::atomic<bool> FromServer{false};
    // A discovered source that this machine's DNS-SD service publishes: another program here.
    std::atomic<bool> FromThisMachine{false};
    std::shared_ptr<VyrAddress> Address;
    VyrDiscoveryEntryState State = VyrDiscoveryEntryState::Local;
    // When a discovered entry expires; the zero time point means never.
    Clock::time_point Expires{};
    // Why a local entry is not on the network now, for its user; empty while it is published or
    // being published. Read and written under the registry's Lock.
    std::string Problem;

    // The opaque context handed to native requests: pointer-sized, zero until first asked for,
    // maps back to this entry (and keeps it alive) until the entry is released.
    void* ToIntPtr();
    void* Handle() const;

    // The entry a handle was made for, or none when that entry has been released since.
    // A zero handle is a caller error and throws std::logic_error.
    static std::shared_ptr<VyrDiscoveryEntry> FromIntPtr(void* handle);

protected:
    void DisposeInternal() override;

private:
    mutable std::mutex HandleLock;
    void* HandleValue = nullptr;
};

} // namespace libvyrnet

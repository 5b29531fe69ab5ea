#include "detail/VyrRedirectMonitors.h"

#include "detail/VyrChannel.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace libvyrnet {

struct VyrRedirectMonitorLease::Shared {
    std::shared_ptr<VyrReceive> Monitor;

    ~Shared()
    {
        if (Monitor) Monitor->Dispose();
    }
};

namespace {

struct Registry {
    std::mutex Lock;
    std::map<std::string, std::weak_ptr<VyrRedirectMonitors::Lease::Shared>> Monitors;
};

Registry& TheRegistry()
{
    // Never destroyed: leases may end during the process's exit.
    static Registry* registry = new Registry();
    return *registry;
}

} // namespace

VyrRedirectMonitorLease::VyrRedirectMonitorLease(std::shared_ptr<Shared> shared, VyrReceive::RedirectChangedEvent::Token token)
    : SharedMonitor(std::move(shared)), Token(token)
{
}

VyrRedirectMonitorLease::~VyrRedirectMonitorLease() { SharedMonitor->Monitor->RedirectChanged.Remove(Token); }

const std::shared_ptr<VyrReceive>& VyrRedirectMonitorLease::Monitor() const { return SharedMonitor->Monitor; }

std::unique_ptr<VyrRedirectMonitors::Lease> VyrRedirectMonitors::Watch(
    const std::string& address, const VyrReceive::RedirectChangedEventHandler& callback)
{
    Registry& registry = TheRegistry();
    std::shared_ptr<Lease::Shared> shared;
    VyrReceive::RedirectChangedEvent::Token token = 0;
    {
        std::scoped_lock lock(registry.Lock);
        std::erase_if(registry.Monitors, [](const auto& entry) { return entry.second.expired(); });
        shared = registry.Monitors[address].lock();
        if (!shared) {
            shared = std::make_shared<Lease::Shared>();
            // Monitor mode and the callback are in place before the first connect starts, so the
            // greeting of the watched source is reported, never followed.
            shared->Monitor = VyrReceive::Create(address, VyrFrameType::Metadata, VyrPreferredVideoFormat{},
                                                 VyrReceiveFlags::None, [&](VyrReceive& receiver) {
                                                     receiver.RedirectMonitor = true;
                                                     token = receiver.RedirectChanged.Add(callback);
                                                 });
            registry.Monitors[address] = shared;
            return std::make_unique<Lease>(shared, token);
        }
        token = shared->Monitor->RedirectChanged.Add(callback);
    }
    auto lease = std::make_unique<Lease>(shared, token);
    // Read after attaching: a redirect that arrives from now on is reported through the callback.
    VyrReceive& monitor = *shared->Monitor;
    if (const std::shared_ptr<VyrChannel> channel = monitor.MainChannel()) {
        const std::optional<std::string> current = channel->Redirect();
        if (current && *current != address) callback(monitor, VyrRedirectChangedEventArgs{current});
    }
    return lease;
}

void VyrRedirectMonitors::ReleaseAll()
{
    Registry& registry = TheRegistry();
    std::vector<std::shared_ptr<Lease::Shared>> live;
    {
        std::scoped_lock lock(registry.Lock);
        for (const auto& [address, monitor] : registry.Monitors)
            if (auto shared = monitor.lock()) live.push_back(std::move(shared));
        registry.Monitors.clear();
    }
    // Released outside the lock, as a monitor's last lease releases it.
    for (const auto& shared : live) shared->Monitor->Dispose();
}

} // namespace libvyrnet

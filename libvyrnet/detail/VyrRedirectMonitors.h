#pragma once

#include "VyrReceive.h"

#include <memory>
#include <string>

namespace libvyrnet {

// A redirect's hold on a shared monitor: its callback stays attached while the lease lives, and
// the last lease of a monitor releases it.
class VyrRedirectMonitorLease {
public:
    struct Shared;

    VyrRedirectMonitorLease(std::shared_ptr<Shared> shared, VyrReceive::RedirectChangedEvent::Token token);
    ~VyrRedirectMonitorLease();
    VyrRedirectMonitorLease(const VyrRedirectMonitorLease&) = delete;
    VyrRedirectMonitorLease& operator=(const VyrRedirectMonitorLease&) = delete;

    const std::shared_ptr<VyrReceive>& Monitor() const;

private:
    const std::shared_ptr<Shared> SharedMonitor;
    const VyrReceive::RedirectChangedEvent::Token Token;
};

// The metadata receivers that watch sources for redirects, one per watched address in the process:
// every redirect that watches the same source shares it. All receivers of a router output watch
// that output once they are switched, so sharing saves a connection, a channel and a codec for each
// of them.
class VyrRedirectMonitors {
public:
    using Lease = VyrRedirectMonitorLease;

    // Attaches the callback to the monitor of the address, made in redirect-monitor mode when there
    // is none. A monitor already in use has been greeted before this caller came: the redirect it
    // holds is reported to the new callback at once, on the calling thread.
    static std::unique_ptr<Lease> Watch(const std::string& address,
                                        const VyrReceive::RedirectChangedEventHandler& callback);

    // The library's end: releases every monitor still in use (their redirects were never released)
    // and forgets them; a lease that ends later finds its monitor released.
    static void ReleaseAll();
};

} // namespace libvyrnet

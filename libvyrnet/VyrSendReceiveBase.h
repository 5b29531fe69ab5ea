#pragma once

#include "VyrBase.h"
#include "VyrEvent.h"
#include "VyrSharedSlot.h"
#include "VyrTally.h"
#include "VyrTypes.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace libvyrnet {

class VyrAutoResetEvent;
class VyrChannel;
class VyrRedirect;

// What a sender and a receiver share: the locks their release waits out, the metadata and tally
// events, the redirect, and the one handler through which their connections report.
class VyrSendReceiveBase : public VyrBase, public std::enable_shared_from_this<VyrSendReceiveBase> {
public:
    using ChangedToken = VyrEvent<VyrChannel&, const VyrEventArgs&>::Token;

    VyrSendReceiveBase();

    void Channel_Changed(VyrChannel& connection, const VyrEventArgs& args);
    void UpdateTally();

    // Binds Channel_Changed to the connection's Changed event. The handler holds this object
    // weakly: a raise already under way when the object goes away finds nothing to call.
    ChangedToken AttachChannelChanged(VyrChannel& connection);
    static void DetachChannelChanged(VyrChannel& connection, ChangedToken token);

    VyrTally CachedTally() const;

    // A sender's redirect (set by its owner when absent) or a receiver's side channel; released
    // with this object. Its owner sets it while connection threads read it.
    VyrSharedSlot<VyrRedirect> Redirect;

    std::recursive_mutex FirstLock;
    std::recursive_mutex SecondLock;
    std::recursive_mutex MetadataLock;

protected:
    void DisposeInternal() override;

    virtual VyrTally GetTallyInternal() { return {}; }
    virtual void OnRedirectChanged(VyrChannel& /*connection*/) {}
    virtual void OnDisconnected(VyrChannel& /*connection*/) {}
    virtual void OnTallyChanged(VyrTally /*tally*/) {}
    virtual void OnMetadataSubscribed(VyrChannel& /*connection*/) {}

    std::shared_ptr<VyrAutoResetEvent> MetadataReadyEvent;
    std::shared_ptr<VyrAutoResetEvent> TallyChangedEvent;
    const std::chrono::steady_clock::time_point Uptime;
    // Native text buffer freed with VyrUtils::FreeXMLIntPtr at release.
    void* NativeXml = nullptr;

private:
    // Serialises UpdateTally so CachedTally and the last report carry the latest tally.
    std::mutex TallyLock;
    // Read without TallyLock: a sender reads it under MetadataLock, which UpdateTally takes inside
    // TallyLock.
    std::atomic<VyrTally> CachedTallyValue{VyrTally{}};
};

} // namespace libvyrnet

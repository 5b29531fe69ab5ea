#pragma once

#include "VyrBase.h"
#include "VyrSharedSlot.h"
#include "VyrTally.h"
#include "VyrTypes.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace libvyrnet {

class VyrAutoResetEvent;
class VyrChannel;
class VyrRedirect;

// What both ends of the transport share: the locks release waits out, the metadata and tally
// events, the tally last reported, the redirect object, and the one handler through which every
// connection reports what happened to it.
class VyrSendReceiveBase : public VyrBase {
public:
    VyrSendReceiveBase();

    // A sender's redirect (the router sets it when absent) or a receiver's side channel. Owned by
    // this object and released with it.
    VyrSharedSlot<VyrRedirect> Redirect;

    VyrTally CachedTally();

protected:
    // Attached to the Changed event of every connection a subclass owns; runs on that
    // connection's receive thread under its ReceiveLock.
    void Channel_Changed(VyrChannel& connection, const VyrEventArgs& args);
    // Recomputes the tally and reports it when it changed.
    void UpdateTally();

    virtual VyrTally GetTallyInternal();
    virtual void OnRedirectChanged(VyrChannel& connection);
    virtual void OnDisconnected(VyrChannel& connection);
    virtual void OnTallyChanged(const VyrTally& tally);

    std::mutex FirstLock;
    std::mutex SecondLock;
    // Serialises the sending of metadata to the connections.
    std::mutex MetadataLock;
    // Made by the subclass's constructor, set and dropped by its release; read from connection and
    // accept threads.
    VyrSharedSlot<VyrAutoResetEvent> MetadataReadyEvent;
    VyrSharedSlot<VyrAutoResetEvent> TallyChangedEvent;
    const std::chrono::steady_clock::time_point Uptime;

private:
    // Makes each UpdateTally one unit, so the cached and last reported tally are the latest.
    std::mutex TallyLock;
    VyrTally Tally{};
};

} // namespace libvyrnet

/*
 * Routes each connection's change events into the shared object. AttachChannelChanged registers a
 * handler that holds the object weakly and forwards to Channel_Changed. Channel_Changed ignores
 * events once disposal has begun and otherwise dispatches by event type to the virtual hooks.
 * UpdateTally recomputes the tally under TallyLock and reports it only when it differs from the
 * cached pair.
 */
#include "VyrSendReceiveBase.h"

#include "detail/VyrAutoResetEvent.h"
#include "detail/VyrChannel.h"
#include "detail/VyrUtils.h"

namespace libvyrnet {

VyrSendReceiveBase::VyrSendReceiveBase() : Uptime(std::chrono::steady_clock::now()) {}

void VyrSendReceiveBase::Channel_Changed(VyrChannel& connection, const VyrEventArgs& args)
{
    // Once Disposing is set, events still arriving from connections reach no hook.
    if (Disposing.load()) return;
    switch (args.Type) {
    case VyrEventType::TallyChanged:
        UpdateTally();
        break;
    case VyrEventType::Disconnected:
        OnDisconnected(connection);
        break;
    case VyrEventType::RedirectChanged:
        OnRedirectChanged(connection);
        break;
    case VyrEventType::MetadataSubscribed:
        OnMetadataSubscribed(connection);
        break;
    default:
        break;
    }
}

void VyrSendReceiveBase::UpdateTally()
{
    std::scoped_lock lock(TallyLock);
    const VyrTally tally = GetTallyInternal();
    // An unchanged pair calls no hook and signals nothing, so repeated TallyChanged events with
    // the same tally report once.
    if (tally == CachedTallyValue.load()) return;
    // Stored before the hook runs, so CachedTally read from inside OnTallyChanged already gives
    // the new pair.
    CachedTallyValue.store(tally);
    OnTallyChanged(tally);
    // With no event object, the hook alone reports the change.
    if (TallyChangedEvent) TallyChangedEvent->Set();
}

VyrSendReceiveBase::ChangedToken VyrSendReceiveBase::AttachChannelChanged(VyrChannel& connection)
{
    std::weak_ptr<VyrSendReceiveBase> self = weak_from_this();
    return connection.Changed.Add([self](VyrChannel& raising, const VyrEventArgs& args) {
        if (auto owner = self.lock()) owner->Channel_Changed(raising, args);
    });
}

void VyrSendReceiveBase::DetachChannelChanged(VyrChannel& connection, ChangedToken token)
{
    connection.Changed.Remove(token);
}

VyrTally VyrSendReceiveBase::CachedTally() const { return CachedTallyValue.load(); }

void VyrSendReceiveBase::DisposeInternal()
{
    VyrUtils::FreeXMLIntPtr(NativeXml);
    // Cleared so the member no longer points at the freed buffer.
    NativeXml = nullptr;
}

} // namespace libvyrnet

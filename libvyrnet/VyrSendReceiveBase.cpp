#include "VyrSendReceiveBase.h"

#include "VyrAutoResetEvent.h"

namespace libvyrnet {

VyrSendReceiveBase::VyrSendReceiveBase() : Uptime(std::chrono::steady_clock::now()) {}

VyrTally VyrSendReceiveBase::CachedTally()
{
    std::scoped_lock lock(TallyLock);
    return Tally;
}

void VyrSendReceiveBase::Channel_Changed(VyrChannel& connection, const VyrEventArgs& args)
{
    if (Disposing) return;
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
    default:
        break;
    }
}

void VyrSendReceiveBase::UpdateTally()
{
    std::scoped_lock lock(TallyLock);
    const VyrTally tally = GetTallyInternal();
    if (tally.Preview == Tally.Preview && tally.Program == Tally.Program) return;
    Tally = tally;
    OnTallyChanged(tally);
    if (auto changed = TallyChangedEvent.Load()) changed->Set();
}

VyrTally VyrSendReceiveBase::GetTallyInternal() { return VyrTally{}; }

void VyrSendReceiveBase::OnRedirectChanged(VyrChannel&) {}

void VyrSendReceiveBase::OnDisconnected(VyrChannel&) {}

void VyrSendReceiveBase::OnTallyChanged(const VyrTally&) {}

} // namespace libvyrnet

#pragma once

#include "VyrBase.h"
#include "VyrEvent.h"
#include "VyrOutsideText.h"
#include "VyrSharedSlot.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace libvyrnet {

class VyrMetadata;
class VyrReceive;
class VyrRedirectMonitorLease;
class VyrSend;
struct VyrRedirectChangedEventArgs;

// Sends the receivers of a source to another one. For a sender it tells every receiver the target
// and watches that target, so that a redirect the target announces itself is passed on and the
// receivers go straight to the final source. For a redirected receiver (its side channel) it
// watches the source the receiver was first given and hands each redirect of it to the receiver.
class VyrRedirect : public VyrBase, public std::enable_shared_from_this<VyrRedirect> {
public:
    // The owner keeps the redirect; the redirect keeps its owner weakly. A sender's redirect, and
    // SetRedirect, throw VyrLibraryEnded once the library's end has begun.
    explicit VyrRedirect(const std::shared_ptr<VyrSend>& sender);
    explicit VyrRedirect(const std::shared_ptr<VyrReceive>& receiver);
    ~VyrRedirect() override;

    // <VyrRedirect NewAddress="..." /> with the escaped address (tab, line feed and carriage return as
    // character references, so every reader gets them back); an absent address writes "".
    // Throws std::invalid_argument for an address that is not valid UTF-8 or holds a character XML
    // cannot carry (NUL and the other controls but tab, line feed and carriage return; U+FFFE, U+FFFF).
    static std::string ToXML(std::optional<std::string_view> address);

    // The NewAddress attribute of the root element (any root name), may be empty; absent when the
    // text does not parse or has no such attribute. Never throws.
    static std::optional<std::string> FromXML(std::string_view text) noexcept;

    // Sender: sends the receivers to the address (absent, empty or the sender's own name: back to
    // the sender) and watches it. Failures reach the caller; an address ToXML refuses is refused
    // before anything changes.
    void SetRedirect(std::optional<std::string> address);

    // The document of the current target, as a sender greets each new receiver with it: the
    // upstream address when one is announced and not empty, else the redirect address.
    std::unique_ptr<VyrMetadata> CreateRedirectMetadata() const;

    // Side channel: adopts the receiver's redirected address and watches the receiver's own address.
    void OnReceiveChanged();

    // The monitor's report of a redirect announced by the watched source. Runs on the monitor's
    // receive thread under its receive lock, so it only queues the report (see ApplyMonitorReport).
    void OnRedirectChanged(VyrReceive& monitor, const VyrRedirectChangedEventArgs& args);

    // The metadata receiver that watches the target (sender) or the first source (side channel).
    std::shared_ptr<VyrReceive> MonitorConnection() const { return MonitorConnectionValue.Load(); }

protected:
    void DisposeInternal() override;

private:
    void SendRedirect();
    void CreateRedirectConnection(const std::optional<std::string>& address, const std::string& monitored);
    void ClearRedirectConnection();
    // Applies one monitor report under RedirectLock, in the order the reports came, and only while
    // the reporting monitor is still the current one: a report of a target that SetRedirect has
    // just replaced is dropped instead of overtaking the new target.
    void ApplyMonitorReport(const std::weak_ptr<void>& monitor, const std::optional<std::string>& address);

    // Held by SetRedirect, OnReceiveChanged, the report work items and release. No thread ever waits
    // for it under a monitor's receive lock, so its holder may release a monitor.
    std::mutex RedirectLock;

    // Guards the two addresses for readers outside RedirectLock (a sender's accept thread).
    mutable std::mutex AddressLock;
    std::optional<std::string> RedirectAddress;
    std::optional<std::string> UpstreamAddress;

    VyrSharedSlot<VyrReceive> MonitorConnectionValue;
    // The hold on the shared monitor and this redirect's subscription to it; under RedirectLock.
    std::unique_ptr<VyrRedirectMonitorLease> MonitorLease;

    // Read and cleared under RedirectLock.
    std::weak_ptr<VyrSend> Sender;
    std::weak_ptr<VyrReceive> Receiver;
    // The owner's name; for a side channel it came from a discovery server or a name service.
    const VyrOutsideText OwnName;

    // Monitor reports run here one at a time, in arrival order, on the library's thread pool.
    asio::strand<asio::io_context::executor_type> Reports;
};

} // namespace libvyrnet

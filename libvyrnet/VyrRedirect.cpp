/*
 * Keeps a sender's or a receiver side channel's redirect target and watches it for redirects of
 * its own. SetRedirect (sender) or OnReceiveChanged (side channel) stores the target and calls
 * CreateRedirectConnection, which takes a lease on a shared monitor of the watched address.
 * Monitor reports enter through OnRedirectChanged, are posted to the Reports strand and applied by
 * ApplyMonitorReport. RedirectLock orders these steps; AddressLock, always taken inside it, guards
 * the two addresses that CreateRedirectMetadata reads from other threads.
 */
#include "VyrRedirect.h"

#include "VyrFailure.h"
#include "detail/VyrLibraryEnd.h"
#include "detail/VyrLogText.h"
#include "VyrLogging.h"
#include "VyrMetadata.h"
#include "detail/VyrMetadataUtils.h"
#include "detail/VyrRedirectMonitors.h"
#include "VyrReceive.h"
#include "VyrSend.h"
#include "detail/VyrThreadPool.h"
#include "detail/VyrXmlWriter.h"

#include <asio/post.hpp>

#include <exception>

namespace libvyrnet {

namespace {

constexpr std::string_view LogSource = "VyrRedirect";

} // namespace

VyrRedirect::VyrRedirect(const std::shared_ptr<VyrSend>& sender)
    : Sender(sender), OwnName(sender->Address()->ToString()), Reports(asio::make_strand(VyrThreadPool::Context()))
{
    // Only the sender constructor checks the library's end; the receiver constructor below makes
    // none.
    VyrLibraryEnd::RefuseAfterEnd("VyrRedirect");
}

VyrRedirect::VyrRedirect(const std::shared_ptr<VyrReceive>& receiver)
    : Receiver(receiver), OwnName(receiver->GetAddress()), Reports(asio::make_strand(VyrThreadPool::Context()))
{
}

VyrRedirect::~VyrRedirect() = default;

std::string VyrRedirect::ToXML(std::optional<std::string_view> address)
{
    VyrXmlWriter writer;
    writer.WriteStartElement("VyrRedirect");
    // An absent address becomes NewAddress="", so FromXML of ToXML(std::nullopt) yields an empty
    // string, not an absent one.
    writer.WriteAttribute("NewAddress", address.value_or(std::string_view()));
    writer.WriteEndElement();
    return writer.ToString();
}

std::optional<std::string> VyrRedirect::FromXML(std::string_view text) noexcept
{
    try {
        const auto document = VyrMetadataUtils::TryParse(text);
        if (!document) return std::nullopt;
        // The root element's name is not checked.
        const pugi::xml_attribute attribute = document->document_element().attribute("NewAddress");
        if (!attribute) return std::nullopt;
        return std::string(attribute.value());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void VyrRedirect::SetRedirect(std::optional<std::string> address)
{
    VyrLibraryEnd::RefuseAfterEnd("VyrRedirect::SetRedirect");
    // Refused before anything changes: every receiver is greeted with the address written as XML.
    if (address) ToXML(*address);
    std::scoped_lock lock(RedirectLock);
    if (Disposing.load()) return;
    // A redirect to the sender's own name counts as none: for a sender named "A", SetRedirect("A")
    // stores no target, sends NewAddress="" and stops the watch.
    if (address == OwnName.Value()) address.reset();
    {
        std::scoped_lock addresses(AddressLock);
        // The upstream address belongs to the old target, so it is dropped only when the target
        // changes; setting the same target again keeps forwarding to the final source.
        if (address != RedirectAddress) UpstreamAddress.reset();
        RedirectAddress = address;
    }
    // The receivers are told before the watch starts, so a failing watch reaches the caller after
    // the new target has gone out.
    SendRedirect();
    // A sender watches its target itself; an absent target becomes "", which
    // CreateRedirectConnection takes as a stop.
    CreateRedirectConnection(address, address.value_or(std::string()));
}

void VyrRedirect::SendRedirect()
{
    const std::shared_ptr<VyrSend> sender = Sender.lock();
    if (!sender) return;
    // A null end point sends to every connection that takes metadata.
    sender->SendMetadata(*CreateRedirectMetadata(), nullptr);
}

std::unique_ptr<VyrMetadata> VyrRedirect::CreateRedirectMetadata() const
{
    std::scoped_lock lock(AddressLock);
    // An empty upstream counts as none: when the target announces "", receivers are sent to the
    // target itself.
    const bool upstream = UpstreamAddress && !UpstreamAddress->empty();
    return std::make_unique<VyrMetadata>(ToXML(upstream ? UpstreamAddress : RedirectAddress));
}

void VyrRedirect::CreateRedirectConnection(const std::optional<std::string>& address, const std::string& monitored)
{
    if (!address || address->empty()) {
        VyrLogging::Write("Redirect stopped for " + OwnName, LogSource);
        ClearRedirectConnection();
        return;
    }
    VyrLogging::Write("Redirecting " + OwnName + " to " + VyrLogText::Outside(*address) + " and monitoring for updates from " + VyrLogText::Outside(monitored),
                      LogSource);
    const std::shared_ptr<VyrReceive> current = MonitorConnectionValue.Load();
    // A monitor of another address is released; one of the same address is kept, so the return
    // below leaves the current subscription in place.
    if (current && current->GetAddress() != monitored) ClearRedirectConnection();
    if (MonitorConnectionValue.Load()) return;

    // The callback holds the redirect weakly; reports arriving after it is gone are dropped.
    const std::weak_ptr<VyrRedirect> self = weak_from_this();
    MonitorLease = VyrRedirectMonitors::Watch(
        monitored, [self](VyrReceive& reporting, const VyrRedirectChangedEventArgs& args) {
            if (const auto redirect = self.lock()) redirect->OnRedirectChanged(reporting, args);
        });
    MonitorConnectionValue.Store(MonitorLease->Monitor());
}

void VyrRedirect::ClearRedirectConnection()
{
    if (!MonitorLease) return;
    {
        std::scoped_lock addresses(AddressLock);
        // The upstream address came from the released monitor, so it goes with it.
        UpstreamAddress.reset();
    }
    MonitorConnectionValue.Store(nullptr);
    MonitorLease.reset();
}

void VyrRedirect::OnReceiveChanged()
{
    std::scoped_lock lock(RedirectLock);
    if (Disposing.load()) return;
    const std::shared_ptr<VyrReceive> receiver = Receiver.lock();
    if (!receiver) return;
    std::optional<std::string> address = receiver->GetRedirectedAddress();
    {
        std::scoped_lock addresses(AddressLock);
        RedirectAddress = address;
    }
    // A side channel watches its own first address, not the redirected one, so each later redirect
    // of that source reaches it.
    CreateRedirectConnection(address, OwnName.Value());
}

void VyrRedirect::OnRedirectChanged(VyrReceive& monitor, const VyrRedirectChangedEventArgs& args)
{
    // A report may come before CreateRedirectConnection has stored its monitor (the watched
    // source greets the monitor as soon as it connects): it is kept, and ApplyMonitorReport, which
    // waits for RedirectLock, finds the monitor stored by then.
    if (Disposing.load()) return;
    // Waiting for RedirectLock here could deadlock with a holder that is releasing this monitor
    // (which waits for the receive lock held here), so the report is applied on the pool instead.
    asio::post(Reports, [self = weak_from_this(), reporting = std::weak_ptr<void>(monitor.weak_from_this()),
                         address = args.NewAddress] {
        if (const auto redirect = self.lock()) redirect->ApplyMonitorReport(reporting, address);
    });
}

void VyrRedirect::ApplyMonitorReport(const std::weak_ptr<void>& monitor, const std::optional<std::string>& address)
{
    try {
        std::scoped_lock lock(RedirectLock);
        if (Disposing.load()) return;
        const std::shared_ptr<VyrReceive> current = MonitorConnectionValue.Load();
        // Owner comparison in both directions means same owner: a report from a monitor that has
        // since been replaced is dropped.
        if (!current || monitor.owner_before(current) || current.owner_before(monitor)) return;
        // A watched source pointing back at the owner is ignored, as is a report naming the
        // current target.
        if (address == OwnName.Value()) return;
        {
            std::scoped_lock addresses(AddressLock);
            if (address == RedirectAddress) return;
        }
        // A sender records the announcement as upstream and resends its redirect; a side channel
        // adopts it as its target and hands it to the receiver.
        if (Sender.lock()) {
            {
                std::scoped_lock addresses(AddressLock);
                if (address == UpstreamAddress) return;
                UpstreamAddress = address;
            }
            VyrLogging::Write("Redirect changed upstream for " + OwnName + " to " + VyrLogText::Outside(address.value_or(std::string())),
                              LogSource);
            SendRedirect();
            return;
        }
        const std::shared_ptr<VyrReceive> receiver = Receiver.lock();
        if (!receiver) return;
        {
            std::scoped_lock addresses(AddressLock);
            RedirectAddress = address;
        }
        receiver->OnRedirectConnection(address);
    } catch (const std::exception& failure) {
        // The report runs on the strand with no caller, so failures can only be logged.
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

void VyrRedirect::DisposeInternal()
{
    // Taking RedirectLock waits for any SetRedirect, OnReceiveChanged or report in progress before
    // the monitor is released.
    std::scoped_lock lock(RedirectLock);
    Sender.reset();
    ClearRedirectConnection();
}

} // namespace libvyrnet

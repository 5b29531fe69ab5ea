/*
 * Keeps the discovery registry and a discovery server in step over one metadata connection. The
 * constructor stores the receiver before it starts the polling thread, because the thread and the
 * notices both read it from Receiver. Connected sends every local address, and Disconnected takes
 * the server's addresses out of the registry. The polling thread hands each metadata text it
 * receives to HandleDocument, which removes an entry or adds or updates one. The notices, the
 * sends and the polling thread log exceptions instead of letting them escape.
 */
#include "detail/VyrDiscoveryClient.h"

#include "VyrAddress.h"
#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryEntry.h"
#include "VyrFailure.h"
#include "detail/VyrLogText.h"
#include "VyrLogging.h"
#include "VyrMetadata.h"
#include "VyrReceive.h"

namespace libvyrnet {

namespace {

constexpr std::string_view LogSource = "VyrDiscoveryClient";
// Bounds each wait of the polling thread, so an Exit set by DisposeInternal is seen within about
// one timeout.
constexpr int32_t ReceiveTimeout = 400;

} // namespace

VyrDiscoveryClient::VyrDiscoveryClient(const std::string& url, VyrDiscovery* discovery) : Discovery(discovery)
{
    Receiver.Store(VyrReceive::Create(url, this));
    try {
        StartClient();
    } catch (...) {
        // No destructor runs for this object: its receiver's connect must not complete into it.
        Receiver.Exchange(nullptr)->Dispose();
        throw;
    }
    VyrLogging::Write("Started: " + VyrLogText::Outside(url), LogSource);
}

VyrDiscoveryClient::~VyrDiscoveryClient()
{
    if (PollThread.joinable()) Dispose();
}

void VyrDiscoveryClient::StartClient()
{
    // Returns when a thread already runs, since assigning to a joinable std::thread terminates the
    // process.
    if (PollThread.joinable()) return;
    // Cleared before the thread starts, so a new thread never reads a stale true and exits at
    // once.
    Exit = false;
    PollThread = std::thread(&VyrDiscoveryClient::ProcessThread, this);
}

void VyrDiscoveryClient::SendAddress(const std::shared_ptr<VyrAddress>& a)
{
    try {
        const std::shared_ptr<VyrReceive> receiver = Receiver.Load();
        // A connect that completes inside the constructor comes before the receiver is stored.
        if (!receiver) return;
        receiver->SendMetadata(VyrMetadata(a->ToXML()));
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

void VyrDiscoveryClient::SendAll()
{
    try {
        VyrDiscovery* discovery = Discovery;
        if (!discovery) return;
        // Each address goes through SendAddress, which catches its own failures, so one failed
        // send does not stop the rest.
        for (const std::shared_ptr<VyrAddress>& a : discovery->GetAddressesInternal()) SendAddress(a);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

void VyrDiscoveryClient::Connected()
{
    try {
        VyrLogging::Write("Connected to server", LogSource);
        SendAll();
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

void VyrDiscoveryClient::Disconnected()
{
    try {
        VyrLogging::Write("Disconnected from server", LogSource);
        if (VyrDiscovery* discovery = Discovery) discovery->RemoveServerAddresses();
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

void VyrDiscoveryClient::ProcessThread()
{
    try {
        while (!Exit) {
            const std::shared_ptr<VyrReceive> receiver = Receiver.Load();
            if (!receiver || receiver->IsDisposing()) continue;
            const VyrReceive::Received m = receiver->ReceiveInternal(VyrFrameType::Metadata, ReceiveTimeout);
            if (!m.Metadata) continue;
            // Routes the repeated-log writes that HandleDocument makes for this document into
            // Repeats.
            const VyrRepeatedLog::Scope scope(Repeats);
            if (VyrDiscovery* discovery = Discovery) HandleDocument(*discovery, m.Metadata->XML);
        }
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

void VyrDiscoveryClient::HandleDocument(VyrDiscovery& discovery, std::string_view text)
{
    try {
        const std::shared_ptr<VyrAddress> a = VyrAddress::FromXML(text);
        if (!a) {
            VyrRepeatedLog::WriteCurrent("Invalid XML Received", VyrLogText::Outside(text), LogSource);
            return;
        }
        const std::string fullName = a->ToString();
        if (a->Removed) {
            discovery.RemoveEntry(a, true);
            VyrLogging::Write("RemovedFromServer: " + VyrLogText::Outside(fullName), LogSource);
            return;
        }
        VyrLogging::Write("NewFromServer: " + VyrLogText::Outside(fullName), LogSource);
        const std::shared_ptr<VyrDiscoveryEntry> e =
            discovery.UpdateDiscoveredEntry(fullName, a->Port, std::optional(*a->Addresses()));
        // When the registry returns an entry, it is marked as coming from the server.
        if (e) e->FromServer = true;
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

void VyrDiscoveryClient::DisposeInternal()
{
    if (PollThread.joinable()) {
        // The thread is joined before the receiver is swapped out and Discovery is cleared,
        // because the loop reads both.
        Exit = true;
        PollThread.join();
    }
    if (const std::shared_ptr<VyrReceive> receiver = Receiver.Exchange(nullptr)) receiver->Dispose();
    Discovery = nullptr;
    // Writes out what Repeats still holds, now that the polling thread that fed it has stopped.
    Repeats.Flush();
}

} // namespace libvyrnet

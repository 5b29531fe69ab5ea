#include "VyrSend.h"

#include "VyrAddress.h"
#include "detail/VyrAutoResetEvent.h"
#include "VyrBuffer.h"
#include "detail/VyrChannel.h"
#include "detail/VyrClock.h"
#include "detail/VyrConstants.h"
#include "detail/VyrHeldPorts.h"
#include "VyrDiscovery.h"
#include "VyrFailure.h"
#include "VyrFrame.h"
#include "detail/VyrLibraryEnd.h"
#include "VyrLogging.h"
#include "detail/VyrMetadataBatch.h"
#include "detail/VyrPeerLogs.h"
#include "VyrMetadata.h"
#include "detail/VyrNoInherit.h"
#include "VyrRedirect.h"
#include "VyrSettings.h"
#include "detail/VyrTcpKeepAlive.h"
#include "detail/VyrThreadPool.h"

#include <chrono>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace libvyrnet {

namespace {

// The system's maximum: a router output's receivers all reconnect at once when it is switched,
// and every connection the listen queue drops costs its receiver a SYN retransmission (1 s).
constexpr int ListenBacklog = asio::socket_base::max_listen_connections;
constexpr std::chrono::milliseconds AcceptRetryPause{100};

// "[address]:port", the form IPv6 end points take with a port.
std::string EndPointText(const asio::ip::tcp::endpoint& endPoint)
{
    std::ostringstream text;
    text << endPoint;
    return text.str();
}

void OpenListener(asio::ip::tcp::acceptor& listener)
{
    VyrNoInherit::Open(listener, asio::ip::tcp::v6());
#ifndef _WIN32
    // A restarted sender takes its port back while the old connections wait out TIME-WAIT on it; a
    // port that a live listener holds stays refused. Windows gives this option another meaning: a
    // second listener could take a port in use.
    listener.set_option(asio::socket_base::reuse_address(true));
#endif
    // Accepts are tried at once and go asynchronous only when nothing is waiting.
    listener.non_blocking(true);
    listener.set_option(asio::ip::v6_only(false));
    if (VyrTcpKeepAlive::AcceptedTakeListenerOptions) VyrTcpKeepAlive::Apply(listener);
}

asio::ip::tcp::endpoint AnyEndPoint(int64_t port)
{
    if (port < 0 || port > std::numeric_limits<uint16_t>::max())
        throw std::out_of_range("Port " + std::to_string(port) + " is outside 0 to 65535");
    return {asio::ip::address_v6::any(), static_cast<uint16_t>(port)};
}

} // namespace

std::shared_ptr<VyrSend> VyrSend::Create(const std::string& name, VyrQuality quality)
{
    VyrLibraryEnd::RefuseAfterEnd("VyrSend::Create");
    std::shared_ptr<VyrSend> sender(new VyrSend(quality));
    try {
        sender->Start(name);
    } catch (...) {
        sender->Dispose();
        throw;
    }
    return sender;
}

VyrSend::VyrSend(VyrQuality quality)
    : Quality(quality)
    , PeerLogs(std::make_unique<VyrPeerLogs>())
    , ChannelsValue(std::make_shared<const ConnectionArray>())
    , VideoClock(std::make_unique<VyrClock>(false))
    , AudioClock(std::make_unique<VyrClock>(true))
    , VideoFrame(std::make_unique<VyrFrame>(VyrFrameType::Video,
                                            std::make_unique<VyrBuffer>(VyrConstants::VideoFrameInitialSize, true)))
    , AudioFrame(std::make_unique<VyrFrame>(VyrFrameType::Audio,
                                            std::make_unique<VyrBuffer>(VyrConstants::FrameInitialSize, true)))
    , SpareBuffer(std::make_unique<VyrBuffer>(VyrConstants::FrameInitialSize, true))
{
    MetadataReadyEvent = std::make_shared<VyrAutoResetEvent>(false);
    TallyChangedEvent = std::make_shared<VyrAutoResetEvent>(false);
    Discovery = VyrDiscovery::GetInstance();
}

VyrSend::~VyrSend() = default;

void VyrSend::Start(const std::string& name)
{
    Listener = std::make_unique<asio::ip::tcp::acceptor>(VyrThreadPool::Context());
    BindFirstFreePort();
    BeginAccept();

    uint16_t port = 0;
    {
        // An accept completion may already be using the listener on a pool thread.
        std::scoped_lock lock(ListenerLock);
        port = Listener->local_endpoint().port();
    }
    AddressValue = std::make_shared<VyrAddress>(name, port);
    AddressValue->AddAddress(asio::ip::address_v4::loopback());
    Discovery->RegisterAddress(AddressValue);
}

void VyrSend::BindFirstFreePort()
{
    VyrSettings& settings = VyrSettings::GetInstance();
    const int64_t start = settings.GetInteger("NetworkPortStart", VyrConstants::DefaultNetworkPortStart);
    const int64_t end = settings.GetInteger("NetworkPortEnd", VyrConstants::DefaultNetworkPortEnd);
    OpenListener(*Listener);
    // The ports this process's own senders hold are in use without asking the system.
    VyrHeldPorts& held = VyrHeldPorts::Instance();
    for (int64_t port = held.FirstNotHeld(start, end); port <= end; port = held.FirstNotHeld(port + 1, end)) {
        asio::error_code error;
        Listener->bind(AnyEndPoint(port), error);
        if (!error) Listener->listen(ListenBacklog, error);
        if (!error) {
            HeldPort = Listener->local_endpoint().port();
            held.Hold(*HeldPort);
            return;
        }
        if (error != asio::error::address_in_use || port == end)
            throw asio::system_error(error, "Port " + std::to_string(port));
        // A fresh socket for the next port: one whose port another listener took between its bind
        // and its listen stays bound to that port and can neither bind again nor change its options.
        Listener->close();
        OpenListener(*Listener);
    }
    // The range ends in ports this process holds: the end port is in use, as trying it would show.
    if (start <= end) throw asio::system_error(asio::error::address_in_use, "Port " + std::to_string(end));
}

bool VyrSend::StartAccept(asio::ip::tcp::socket& accepted, asio::error_code& error)
{
    std::scoped_lock lock(ListenerLock);
    if (!Listener) return false;
    accepted = asio::ip::tcp::socket(VyrThreadPool::Context());
    Listener->accept(accepted, error);
    VyrNoInherit::Mark(accepted);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        Listener->async_accept(
            [self = std::static_pointer_cast<VyrSend>(shared_from_this())](const asio::error_code& result,
                                                                          asio::ip::tcp::socket socket) {
                VyrNoInherit::Mark(socket);
                self->AcceptLoop(result, std::move(socket));
            });
        return false;
    }
    // A listener that is not listening (no port was bound) cannot accept at all.
    if (error == asio::error::invalid_argument) throw asio::system_error(error, "accept");
    // An accept that fails at once (out of descriptors or memory) would fail again at once: try
    // again after a pause rather than spin.
    if (error) {
        auto timer = std::make_shared<asio::steady_timer>(VyrThreadPool::Context(), AcceptRetryPause);
        timer->async_wait([self = std::static_pointer_cast<VyrSend>(shared_from_this()), timer](const asio::error_code&) {
            asio::ip::tcp::socket next(VyrThreadPool::Context());
            asio::error_code nextError;
            if (self->AcceptNext(next, nextError)) self->AcceptLoop(nextError, std::move(next));
        });
        return false;
    }
    return true;
}

void VyrSend::BeginAccept()
{
    asio::ip::tcp::socket accepted(VyrThreadPool::Context());
    asio::error_code error;
    if (StartAccept(accepted, error)) AcceptLoop(error, std::move(accepted));
}

void VyrSend::AcceptLoop(asio::error_code error, asio::ip::tcp::socket accepted)
{
    do {
        OnAccept(error, std::move(accepted));
    } while (AcceptNext(accepted, error));
}

bool VyrSend::AcceptNext(asio::ip::tcp::socket& accepted, asio::error_code& error)
{
    if (Disposing.load()) return false;
    try {
        return StartAccept(accepted, error);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrSend.OnAccept");
        return false;
    }
}

void VyrSend::OnAccept(const asio::error_code& error, asio::ip::tcp::socket accepted)
{
    if (error) return;
    std::shared_ptr<VyrChannel> connection;
    try {
        if (!VyrTcpKeepAlive::AcceptedTakeListenerOptions) VyrTcpKeepAlive::Apply(accepted);
        // A socket that fails here is closed with the argument it was moved into.
        connection = VyrChannel::Create(std::move(accepted), VyrFrameType::Metadata, nullptr, MetadataReadyEvent,
                                        SmallMediaPool);
        std::shared_ptr<VyrRepeatedLog> log = PeerLogs->For(connection->RemoteEndPoint().address());
        connection->ShareRepeatedLog(log);
        connection->StartReceive();
        AddChannel(connection, std::move(log));
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrSend.BeginAccept");
        if (connection) connection->Dispose();
    }
}

void VyrSend::AddConnectionMetadata(VyrMetadataBatch& greeting)
{
    std::scoped_lock lock(ConnectionMetadataLock);
    for (const std::string& text : ConnectionMetadata)
        if (!text.empty()) greeting.Add(VyrMetadata(text));
}

void VyrSend::AddChannel(const std::shared_ptr<VyrChannel>& connection, std::shared_ptr<VyrRepeatedLog> log)
{
    // Attached before the connection is listed, so that no report of a listed connection is lost.
    const ChangedToken token = AttachChannelChanged(*connection);
    bool added = false;
    try {
        // A tally change after this reading sends its report once the connection is listed.
        const VyrTally tally = CachedTally();
        // ChannelsLock, then MetadataLock: the lock order of libvyrnet/README.md.
        std::scoped_lock channels(ChannelsLock);
        std::scoped_lock metadata(MetadataLock);
        // The greeting's texts go out in one send.
        VyrMetadataBatch greeting;
        if (SenderInfoXml) greeting.Add(VyrMetadata(*SenderInfoXml));
        AddConnectionMetadata(greeting);
        Connection entry{connection, token, tally, CurrentRedirectXml(), log};
        greeting.Add(*VyrMetadata::FromTally(entry.GreetedTally));
        if (entry.GreetedRedirect) greeting.Add(VyrMetadata(*entry.GreetedRedirect));
        greeting.SendTo(*connection);
        log->Write("AddConnection", EndPointText(connection->RemoteEndPoint()), "VyrSend.BeginAccept");
        if (const std::shared_ptr<const ConnectionArray> current = ChannelsValue.Load()) {
            auto next = std::make_shared<ConnectionArray>(*current);
            next->push_back(std::move(entry));
            ChannelsValue.Store(std::move(next));
            added = true;
        }
    } catch (...) {
        DetachChannelChanged(*connection, token);
        throw;
    }
    if (!added) {
        DetachChannelChanged(*connection, token);
        connection->Dispose();
        return;
    }
    // A disconnect reported before the handler was attached reached nobody: the closed socket
    // tells of it. Should the report come through the handler as well, only one removal succeeds.
    if (!connection->Socket()) {
        OnDisconnected(*connection);
        return;
    }
    UpdateTally();
}

std::optional<std::string> VyrSend::CurrentRedirectXml() const
{
    const std::shared_ptr<VyrRedirect> redirect = Redirect;
    if (!redirect) return std::nullopt;
    return redirect->CreateRedirectMetadata()->XML;
}

void VyrSend::OnMetadataSubscribed(VyrChannel& connection)
{
    // Until its subscription was processed, SendMetadata passed the connection by: tell it what
    // has changed since its greeting.
    std::scoped_lock lock(MetadataLock);
    if (Disposing.load()) return;
    const std::shared_ptr<const ConnectionArray> current = ChannelsValue.Load();
    if (!current) return;
    for (const Connection& entry : *current) {
        if (entry.Channel.get() != &connection) continue;
        const VyrTally tally = CachedTally();
        if (tally != entry.GreetedTally) connection.Send(*VyrMetadata::FromTally(tally));
        const std::optional<std::string> redirect = CurrentRedirectXml();
        if (redirect && redirect != entry.GreetedRedirect) connection.Send(VyrMetadata(*redirect));
        return;
    }
}

bool VyrSend::RemoveChannel(const VyrChannel* connection)
{
    if (!connection) return false;
    Connection removed;
    {
        std::scoped_lock lock(ChannelsLock);
        const std::shared_ptr<const ConnectionArray> current = ChannelsValue.Load();
        if (!current) return false;
        auto next = std::make_shared<ConnectionArray>();
        next->reserve(current->size());
        for (const Connection& entry : *current) {
            if (entry.Channel.get() == connection)
                removed = entry;
            else
                next->push_back(entry);
        }
        if (!removed.Channel) return false;
        ChannelsValue.Store(std::move(next));
    }
    // Released outside ChannelsLock: the release waits for the connection's ReceiveLock, which a
    // thread reporting that connection's disconnect holds while it waits for ChannelsLock.
    DetachChannelChanged(*removed.Channel, removed.Token);
    removed.Channel->Dispose();
    removed.Log->Write("RemoveConnection", std::nullopt, "VyrSend.RemoveChannel");
    return true;
}

void VyrSend::OnDisconnected(VyrChannel& connection)
{
    if (RemoveChannel(&connection)) UpdateTally();
}

VyrTally VyrSend::GetTallyInternal()
{
    const std::shared_ptr<const ConnectionArray> current = ChannelsValue.Load();
    VyrTally combined;
    if (!current) return combined;
    for (const Connection& entry : *current) {
        const VyrTally tally = entry.Channel->Tally();
        if (tally.Preview == 1) combined.Preview = 1;
        if (tally.Program == 1) combined.Program = 1;
    }
    return combined;
}

void VyrSend::OnTallyChanged(VyrTally tally) { SendMetadata(*VyrMetadata::FromTally(tally)); }

int64_t VyrSend::SendMetadata(const VyrMetadata& item, const asio::ip::tcp::endpoint* endPoint)
{
    std::scoped_lock lock(MetadataLock);
    if (Disposing.load()) return 0;
    const std::shared_ptr<const ConnectionArray> current = ChannelsValue.Load();
    if (!current) return 0;
    // Serialised once; every connection's send shares the bytes.
    const std::shared_ptr<const std::vector<uint8_t>> frame = VyrChannel::EncodeMetadata(item);
    int64_t total = 0;
    for (const Connection& entry : *current) {
        if (!entry.Channel->IsMetadata()) continue;
        if (endPoint && &entry.Channel->RemoteEndPoint() != endPoint) continue;
        total += entry.Channel->SendEncoded(frame);
    }
    return total;
}

void VyrSend::DisposeInternal()
{
    TallyChangedEvent->Set();
    MetadataReadyEvent->Set();
    VideoClock->Dispose();
    AudioClock->Dispose();
    { std::scoped_lock lock(FirstLock); }
    { std::scoped_lock lock(SecondLock); }
    { std::scoped_lock lock(MetadataLock); }

    if (const std::shared_ptr<VyrRedirect> redirect = Redirect.Exchange(nullptr)) redirect->Dispose();
    if (AddressValue) Discovery->DeregisterAddress(AddressValue);
    Discovery.reset();

    {
        // A pending accept then completes with an error and is not restarted.
        std::scoped_lock lock(ListenerLock);
        asio::error_code ignored;
        if (Listener) Listener->close(ignored);
        Listener.reset();
    }
    if (HeldPort) VyrHeldPorts::Instance().Release(*HeldPort);

    std::shared_ptr<const ConnectionArray> taken;
    {
        std::scoped_lock lock(ChannelsLock);
        taken = ChannelsValue.Exchange(nullptr);
    }
    // Never under ChannelsLock: see RemoveChannel.
    if (taken) {
        for (const Connection& entry : *taken) {
            DetachChannelChanged(*entry.Channel, entry.Token);
            entry.Channel->Dispose();
        }
    }
    PeerLogs->Clear();

    // The two events stay alive with the connections that still hold them; they were set above.
    VideoFrame->Dispose();
    AudioFrame->Dispose();
    SpareBuffer->Dispose();
    VyrSendReceiveBase::DisposeInternal();
}

} // namespace libvyrnet

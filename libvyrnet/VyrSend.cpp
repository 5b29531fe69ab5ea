#include "VyrSend.h"

#include "VyrAddress.h"
#include "VyrAutoResetEvent.h"
#include "VyrChannel.h"
#include "VyrClock.h"
#include "VyrConstants.h"
#include "VyrDiscovery.h"
#include "VyrFailure.h"
#include "VyrLogging.h"
#include "VyrMetadata.h"
#include "VyrRedirect.h"
#include "VyrSettings.h"
#include "VyrThreadPool.h"

#include <stdexcept>

namespace libvyrnet {

namespace {

// A failed accept that the platform would repeat at once (out of descriptors) is retried after
// this pause instead of in a busy loop.
constexpr auto AcceptRetryPause = std::chrono::milliseconds(100);

// "[address]:port", as IPv6 end points are written; IPv4 peers show their IPv4-mapped form.
std::string EndPointText(const asio::ip::tcp::endpoint& endPoint)
{
    return "[" + endPoint.address().to_string() + "]:" + std::to_string(endPoint.port());
}

} // namespace

VyrSend::VyrSend(VyrQuality quality)
    : Quality(quality),
      ChannelsValue(std::make_shared<const ConnectionArray>()),
      VideoClock(std::make_unique<VyrClock>(false)),
      AudioClock(std::make_unique<VyrClock>(true))
{
    MetadataReadyEvent.Store(std::make_shared<VyrAutoResetEvent>(false));
    TallyChangedEvent.Store(std::make_shared<VyrAutoResetEvent>(false));
}

std::shared_ptr<VyrSend> VyrSend::Create(const std::string& name, VyrQuality quality)
{
    std::shared_ptr<VyrSend> sender(new VyrSend(quality));
    try {
        sender->Start(name);
    } catch (...) {
        // Closes the listener and withdraws whatever was set up before the failure.
        sender->Dispose();
        throw;
    }
    return sender;
}

void VyrSend::Start(const std::string& name)
{
    Discovery = VyrDiscovery::GetInstance();
    Listener = std::make_unique<asio::ip::tcp::acceptor>(VyrThreadPool::Context());
    Listener->open(asio::ip::tcp::v6());
    Listen();
    Listener->non_blocking(true);
    // Accepting starts before the source is registered: a receiver that knows the port may
    // already connect.
    BeginAccept();
    uint16_t port = 0;
    {
        std::scoped_lock lock(ListenerLock);
        port = Listener->local_endpoint().port();
    }
    Address = std::make_shared<VyrAddress>(name, port);
    Address->AddAddress(asio::ip::make_address_v4("127.0.0.1"));
    Discovery->RegisterAddress(Address);
}

// Binds the first port of the configured range that is not in use, dual stack.
void VyrSend::Listen()
{
    VyrSettings& settings = VyrSettings::GetInstance();
    const int32_t start = settings.GetInteger("NetworkPortStart", VyrConstants::DefaultNetworkPortStart);
    const int32_t end = settings.GetInteger("NetworkPortEnd", VyrConstants::DefaultNetworkPortEnd);
    for (int64_t port = start; port <= end; ++port) {
        if (port < 0 || port > 65535) throw std::out_of_range("Port " + std::to_string(port) + " is not a TCP port.");
        Listener->set_option(asio::ip::v6_only(false));
        asio::error_code error;
        Listener->bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port)), error);
        if (!error) Listener->listen(5, error);
        if (!error) return;
        if (error == asio::error::address_in_use && port < end) continue;
        throw asio::system_error(error);
    }
}

void VyrSend::BeginAccept()
{
    for (;;) {
        asio::ip::tcp::socket socket(VyrThreadPool::Context());
        asio::error_code error;
        {
            std::scoped_lock lock(ListenerLock);
            if (!Listener) return;
            Listener->accept(socket, error);
            if (error == asio::error::would_block || error == asio::error::try_again) {
                Listener->async_wait(asio::socket_base::wait_read,
                    [self = shared_from_this()](const asio::error_code& waited) { self->Accept_Ready(waited); });
                return;
            }
        }
        // Not listening (no port was bound) or no listener left: accepting cannot start.
        if (error == asio::error::invalid_argument || error == asio::error::bad_descriptor) throw asio::system_error(error);
        if (error) {
            auto pause = std::make_shared<asio::steady_timer>(VyrThreadPool::Context(), AcceptRetryPause);
            pause->async_wait([self = shared_from_this(), pause](const asio::error_code&) { self->Accept_Ready({}); });
            return;
        }
        OnAccept(std::move(socket));
        if (Disposing) return;
    }
}

// The wait only reports readiness; the accept that follows tells success or failure.
void VyrSend::Accept_Ready(const asio::error_code&)
{
    if (Disposing) return;
    try {
        BeginAccept();
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrSend.OnAccept");
    }
}

void VyrSend::OnAccept(asio::ip::tcp::socket socket)
{
    std::shared_ptr<VyrChannel> channel;
    try {
        channel = VyrChannel::Create(std::move(socket), VyrFrameType::Metadata, nullptr, MetadataReadyEvent.Load(), false);
        channel->StartReceive();
        channel->Send(VyrMetadata::FromTally(CachedTally()));
        if (const std::shared_ptr<VyrRedirect> redirect = Redirect.Load()) channel->Send(redirect->CreateRedirectMetadata());
        VyrLogging::Write("AddConnection: " + EndPointText(channel->RemoteEndPoint()), "VyrSend.BeginAccept");
        AddChannel(channel);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrSend.BeginAccept");
        if (channel && !RemoveChannel(*channel)) channel->Dispose();
    }
}

void VyrSend::AddChannel(const std::shared_ptr<VyrChannel>& channel)
{
    auto connection = std::make_shared<Connection>(channel);
    bool added = false;
    {
        std::scoped_lock lock(ChannelsLock);
        if (const auto current = ChannelsValue.Load()) {
            auto next = std::make_shared<ConnectionArray>(*current);
            next->push_back(connection);
            ChannelsValue.Store(std::move(next));
            added = true;
        }
    }
    if (!added) {
        // Release has already taken the connections away.
        channel->Dispose();
        return;
    }
    {
        std::scoped_lock lock(connection->Lock);
        if (!connection->Detached) {
            connection->ChangedToken = channel->Changed.Add(
                [weak = weak_from_this()](VyrChannel& source, const VyrEventArgs& args) {
                    if (const auto self = weak.lock()) self->Channel_Changed(source, args);
                });
        }
    }
    // A disconnect reported between the start of receiving and the attaching above reached no one:
    // catch up on it, or the dead connection would stay listed until release.
    if (!channel->Socket()) OnDisconnected(*channel);
    UpdateTally();
}

void VyrSend::Detach(Connection& connection)
{
    std::scoped_lock lock(connection.Lock);
    connection.Detached = true;
    if (connection.ChangedToken) connection.Channel->Changed.Remove(connection.ChangedToken);
    connection.ChangedToken = 0;
}

bool VyrSend::RemoveChannel(VyrChannel& channel)
{
    std::shared_ptr<Connection> removed;
    {
        std::scoped_lock lock(ChannelsLock);
        const auto current = ChannelsValue.Load();
        if (!current) return false;
        auto next = std::make_shared<ConnectionArray>();
        for (const auto& connection : *current) {
            if (connection->Channel.get() == &channel)
                removed = connection;
            else
                next->push_back(connection);
        }
        if (!removed) return false;
        ChannelsValue.Store(std::move(next));
    }
    // Released outside ChannelsLock: from any thread but the connection's own, releasing waits for
    // its receive handler, which may itself be waiting for ChannelsLock to report a disconnect.
    Detach(*removed);
    removed->Channel->Dispose();
    VyrLogging::Write("RemoveConnection", "VyrSend.RemoveChannel");
    return true;
}

void VyrSend::OnDisconnected(VyrChannel& connection)
{
    if (RemoveChannel(connection)) UpdateTally();
}

VyrTally VyrSend::GetTallyInternal()
{
    VyrTally tally{};
    const auto current = ChannelsValue.Load();
    if (!current) return tally;
    for (const auto& connection : *current) {
        const VyrTally reported = connection->Channel->Tally();
        if (reported.Preview == 1) tally.Preview = 1;
        if (reported.Program == 1) tally.Program = 1;
    }
    return tally;
}

void VyrSend::OnTallyChanged(const VyrTally& tally) { SendMetadata(VyrMetadata::FromTally(tally)); }

int32_t VyrSend::SendMetadata(const VyrMetadata& item, const asio::ip::tcp::endpoint* endPoint)
{
    std::scoped_lock lock(MetadataLock);
    if (Disposing) return 0;
    const auto current = ChannelsValue.Load();
    if (!current) return 0;
    int32_t total = 0;
    for (const auto& connection : *current) {
        VyrChannel& channel = *connection->Channel;
        if (!channel.IsMetadata()) continue;
        if (endPoint && &channel.RemoteEndPoint() != endPoint) continue;
        total += channel.Send(item);
    }
    return total;
}

void VyrSend::DisposeInternal()
{
    if (const auto changed = TallyChangedEvent.Load()) changed->Set();
    if (const auto ready = MetadataReadyEvent.Load()) ready->Set();
    VideoClock->Dispose();
    AudioClock->Dispose();
    // Wait out work in progress, one lock at a time.
    { std::scoped_lock wait(FirstLock); }
    { std::scoped_lock wait(SecondLock); }
    { std::scoped_lock wait(MetadataLock); }
    if (const std::shared_ptr<VyrRedirect> redirect = Redirect.Exchange(nullptr)) redirect->Dispose();
    if (Discovery && Address) Discovery->DeregisterAddress(Address);
    Discovery.reset();
    {
        std::scoped_lock lock(ListenerLock);
        if (Listener) {
            // A waiting accept completes with an error and is not restarted.
            asio::error_code ignored;
            Listener->close(ignored);
            Listener.reset();
        }
    }
    std::shared_ptr<const ConnectionArray> taken;
    {
        std::scoped_lock lock(ChannelsLock);
        taken = ChannelsValue.Exchange(nullptr);
    }
    // Outside ChannelsLock: a connection reporting its disconnect holds its ReceiveLock while it
    // waits for ChannelsLock, and releasing it waits for that ReceiveLock.
    if (taken) {
        for (const auto& connection : *taken) {
            Detach(*connection);
            connection->Channel->Dispose();
        }
    }
    MetadataReadyEvent.Store(nullptr);
    TallyChangedEvent.Store(nullptr);
}

} // namespace libvyrnet

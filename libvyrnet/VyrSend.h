#pragma once

#include "VyrEvent.h"
#include "VyrSendReceiveBase.h"
#include "VyrTypes.h"

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace libvyrnet {

class VyrAddress;
class VyrChannel;
class VyrClock;
class VyrDiscovery;
class VyrMetadata;

// A published source: a TCP listener on the first free port of the configured range, one
// connection per accepted receiver, and a registration of its full name in the discovery registry.
// New connections are greeted with the current tally and redirect; the connections' tally reports
// are combined into one tally that goes back to all of them.
class VyrSend : public VyrSendReceiveBase, public std::enable_shared_from_this<VyrSend> {
public:
    // One accepted receiver and the Changed subscription that ties it to this sender.
    struct Connection {
        explicit Connection(std::shared_ptr<VyrChannel> channel) : Channel(std::move(channel)) {}
        const std::shared_ptr<VyrChannel> Channel;
        std::mutex Lock;
        bool Detached = false;
        uint64_t ChangedToken = 0;
    };
    using ConnectionArray = std::vector<std::shared_ptr<Connection>>;

    // Binds, starts accepting and registers the source. Throws the error of the port search or of
    // starting to accept; nothing stays bound or registered then.
    static std::shared_ptr<VyrSend> Create(const std::string& name, VyrQuality quality);

    // The published source: its name, the bound port and the IPv4 loopback address.
    std::shared_ptr<VyrAddress> Address;
    const VyrQuality Quality;

    // Bytes handed to the connections that subscribed to metadata: all of them, or only the one
    // whose RemoteEndPoint is that very object.
    int32_t SendMetadata(const VyrMetadata& item, const asio::ip::tcp::endpoint* endPoint = nullptr);
    // True when the connection was listed, and has now been removed and released.
    bool RemoveChannel(VyrChannel& connection);
    // The current connections; a snapshot that is replaced, never changed. None after release.
    std::shared_ptr<const ConnectionArray> Channels() const { return ChannelsValue.Load(); }

protected:
    VyrTally GetTallyInternal() override;
    void OnTallyChanged(const VyrTally& tally) override;
    void OnDisconnected(VyrChannel& connection) override;
    void DisposeInternal() override;

private:
    explicit VyrSend(VyrQuality quality);
    void Start(const std::string& name);
    void Listen();

    // Accepts until an accept has to wait; connections that are already waiting are taken here in
    // a loop. Throws when accepting cannot start.
    void BeginAccept();
    void Accept_Ready(const asio::error_code& error);
    void OnAccept(asio::ip::tcp::socket socket);
    void AddChannel(const std::shared_ptr<VyrChannel>& channel);
    void Detach(Connection& connection);

    std::mutex ChannelsLock;
    VyrSharedSlot<const ConnectionArray> ChannelsValue;
    std::shared_ptr<VyrDiscovery> Discovery;
    // Asio's acceptor is not safe for concurrent calls: accepting and closing take this lock.
    std::mutex ListenerLock;
    std::unique_ptr<asio::ip::tcp::acceptor> Listener;
    std::unique_ptr<VyrClock> VideoClock;
    std::unique_ptr<VyrClock> AudioClock;
};

} // namespace libvyrnet

#pragma once

#include "VyrSendReceiveBase.h"
#include "VyrSharedSlot.h"
#include "VyrTypes.h"

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libvyrnet {

class VyrAddress;
class VyrBuffer;
class VyrClock;
class VyrDiscovery;
class VyrFrame;
class VyrMetadata;
class VyrMetadataBatch;
class VyrPeerLogs;
class VyrRepeatedLog;

// A published source: listens on the first free port of the configured range, greets each
// receiver with its tally and redirect, keeps the connections in a copy-on-write array, sends the
// combined tally of all receivers back to them and sends metadata to all of them or to one.
// Made through Create: accept completions hold it.
class VyrSend : public VyrSendReceiveBase {
public:
    struct Connection {
        std::shared_ptr<VyrChannel> Channel;
        ChangedToken Token;
        // What the greeting told the connection, so that a metadata subscription arriving later can
        // be brought up to date.
        VyrTally GreetedTally;
        std::optional<std::string> GreetedRedirect;
        // The log of the connection's remote address, shared with the connection.
        std::shared_ptr<VyrRepeatedLog> Log;
    };
    using ConnectionArray = std::vector<Connection>;

    // Binds, starts accepting and registers the source. Throws the error of the port search or of
    // starting to accept, and VyrLibraryEnded once the library's end has begun; nothing stays bound
    // or registered then.
    static std::shared_ptr<VyrSend> Create(const std::string& name, VyrQuality quality);
    ~VyrSend() override;

    // Bytes handed to the connections that take metadata. With an end point, only the connection
    // whose RemoteEndPoint is that very object (the one it attaches to the metadata it receives).
    // Summed in 64 bits: a large text to many connections passes 2 GiB.
    int64_t SendMetadata(const VyrMetadata& item, const asio::ip::tcp::endpoint* endPoint = nullptr);

    // The published source; set once by Create.
    const std::shared_ptr<VyrAddress>& Address() const { return AddressValue; }
    // The current connections as a snapshot; none after release.
    std::shared_ptr<const ConnectionArray> Channels() const { return ChannelsValue.Load(); }

protected:
    void DisposeInternal() override;

    VyrTally GetTallyInternal() override;
    void OnDisconnected(VyrChannel& connection) override;
    void OnTallyChanged(VyrTally tally) override;
    void OnMetadataSubscribed(VyrChannel& connection) override;

    // Sent first to each new connection when present.
    std::optional<std::string> SenderInfoXml;
    // Sent to each new connection after the sender information.
    std::mutex ConnectionMetadataLock;
    std::vector<std::string> ConnectionMetadata;

private:
    explicit VyrSend(VyrQuality quality);

    void Start(const std::string& name);
    void BindFirstFreePort();
    // Starts one accept. True when it completed at once, its outcome in error and accepted; false
    // when it is pending or the listener is gone. Throws when the accept cannot be started.
    bool StartAccept(asio::ip::tcp::socket& accepted, asio::error_code& error);
    void BeginAccept();
    // Handles a completed accept and starts the next ones, immediate completions in turn.
    void AcceptLoop(asio::error_code error, asio::ip::tcp::socket accepted);
    // Starts the next accept unless release has begun; a failure to start it is logged and ends
    // accepting. True when it completed at once.
    bool AcceptNext(asio::ip::tcp::socket& accepted, asio::error_code& error);
    void OnAccept(const asio::error_code& error, asio::ip::tcp::socket accepted);

    // Greets the connection and lists it in one step under ChannelsLock and MetadataLock, so that no tally or
    // redirect sent to the listed connections can fall between the two.
    void AddChannel(const std::shared_ptr<VyrChannel>& connection, std::shared_ptr<VyrRepeatedLog> log);
    std::optional<std::string> CurrentRedirectXml() const;
    bool RemoveChannel(const VyrChannel* connection);
    void AddConnectionMetadata(VyrMetadataBatch& greeting);

    std::shared_ptr<VyrAddress> AddressValue;
    std::shared_ptr<VyrDiscovery> Discovery;
    const VyrQuality Quality;
    const bool SmallMediaPool = false;

    // Calls on the listener come from the accept threads and from release.
    std::mutex ListenerLock;
    std::unique_ptr<asio::ip::tcp::acceptor> Listener;
    // The port listened on, listed in VyrHeldPorts from the bind until release.
    std::optional<uint16_t> HeldPort;

    // What the connections of each remote address log.
    const std::unique_ptr<VyrPeerLogs> PeerLogs;

    // Writers replace the array under ChannelsLock; readers take a snapshot without it.
    std::mutex ChannelsLock;
    VyrSharedSlot<const ConnectionArray> ChannelsValue;

    std::unique_ptr<VyrClock> VideoClock;
    std::unique_ptr<VyrClock> AudioClock;
    std::unique_ptr<VyrFrame> VideoFrame;
    std::unique_ptr<VyrFrame> AudioFrame;
    std::unique_ptr<VyrBuffer> SpareBuffer;
};

} // namespace libvyrnet

#pragma once

#include "IVyrDiscoveryNotify.h"
#include "VyrAddress.h"
#include "VyrEvent.h"
#include "VyrRedirectChangedEventArgs.h"
#include "VyrSendReceiveBase.h"
#include "VyrSharedSlot.h"
#include "VyrTally.h"
#include "VyrTypes.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libvyrnet {

namespace codecs {
class VyrFPA1Codec;
}

class VyrAutoResetEvent;
class VyrChannel;
class VyrDiscovery;
class VyrDiscoveryClient;
class VyrFrame;
class VyrMetadata;
class VyrRepeatedLog;

// The receiving end of the transport: one connection per media kind to a source found by full name
// or vyr:// URL, with the subscription handshake on each, redirects followed through a side
// channel, and frames and metadata handed to the caller. Made through Create: connect completions
// and queued reconnects hold it.
class VyrReceive : public VyrSendReceiveBase, public IVyrDiscoveryNotify {
public:
    // One connection attempt: the connecting socket walks the address list in order.
    class ConnectionState {
    public:
        ConnectionState(VyrFrameType frameType, std::shared_ptr<const VyrAddress::IPAddressList> addresses,
                        int32_t port);

        asio::ip::tcp::socket Socket;
        const VyrFrameType FrameType;
        // Set under connectLock, and the socket closed then, when the receiver closed its channels
        // while the attempt was in flight; the attempt then ends without a word.
        bool Cancelled = false;

    private:
        friend class VyrReceive;
        const std::shared_ptr<const VyrAddress::IPAddressList> Addresses;
        const int32_t Port;
        std::size_t NextAddress = 0;
    };

    using RedirectChangedEvent = VyrEvent<VyrReceive&, const VyrRedirectChangedEventArgs&>;
    using RedirectChangedEventHandler = RedirectChangedEvent::Callback;

    // What a receive call hands out: a video or audio frame on loan (the receiver's until the next
    // receive of that kind or the release), or a metadata item that the caller owns; neither when
    // nothing was ready.
    struct Received {
        VyrFrame* Frame = nullptr;
        std::unique_ptr<VyrMetadata> Metadata;

        explicit operator bool() const { return Frame != nullptr || Metadata != nullptr; }
    };

    // A receiver that finds its source through the registry and starts connecting at once. prepare,
    // when given, runs on the new receiver before its first connect starts: an owner that must see
    // every redirect (a monitor) sets RedirectMonitor and attaches RedirectChanged there. Throws
    // VyrLibraryEnded once the library's end has begun.
    static std::shared_ptr<VyrReceive> Create(std::string address, VyrFrameType frameTypes,
                                              VyrPreferredVideoFormat preferredVideoFormat, VyrReceiveFlags flags,
                                              const std::function<void(VyrReceive&)>& prepare = nullptr);
    // The discovery-server connection: metadata alone, the URL's host resolved by DNS (port 6399
    // when the URL names none), no registry. The client owns the receiver and outlives it.
    static std::shared_ptr<VyrReceive> Create(std::string url, VyrDiscoveryClient* client);

    // The redirected address when there is one and it is not empty, else the given address.
    std::string GetActualAddress() const;
    const std::string& GetAddress() const { return address; }
    // None until the first redirect is followed.
    std::optional<std::string> GetRedirectedAddress() const;
    VyrFrameType GetFrameTypes() const { return frameTypes.load(); }

    void Notify(const std::shared_ptr<VyrAddress>& a) override;

    // Looks the actual address up and connects; at most one lookup per second. A URL's host is
    // looked up on a look-up thread (VyrHostLookup), and the connect starts when it answers.
    void BeginConnect();
    // Starts the connections that frameTypes asks for, unless connected or an attempt is in flight.
    void BeginConnect(const std::shared_ptr<VyrAddress>& a);
    // Starts one connect; none when it completed at once.
    std::shared_ptr<ConnectionState> BeginConnect(VyrFrameType kind,
                                                  std::shared_ptr<const VyrAddress::IPAddressList> addresses,
                                                  int32_t port);

    bool IsConnected();
    static bool IsConnected(const std::shared_ptr<VyrChannel>& channel);

    // Closes both connections and cancels the attempts in flight.
    void CloseChannels();

    // The current connections and attempts, for inspection.
    std::shared_ptr<VyrChannel> MainChannel() const { return mainChannel.Load(); }
    std::shared_ptr<VyrChannel> AudioChannel() const { return audioChannel.Load(); }
    std::shared_ptr<ConnectionState> PendingMain();
    std::shared_ptr<ConnectionState> PendingAudio();

    // The side channel's report that the watched source now redirects to newAddress; empty sends
    // this receiver back to its own address.
    void OnRedirectConnection(const std::optional<std::string>& newAddress);
    // Closes the connections and connects to the actual address again; queued on the thread pool.
    void ReconnectAsync();
    // Reconnects this receiver and its side channel's monitor where they are not connected.
    void CheckConnection();

    // Takes what is ready, without waiting: video before audio before metadata, one item per call.
    Received ReceiveInternal(VyrFrameType types);
    // Polls the connections and waits up to four times timeout for something of the asked kinds.
    Received ReceiveInternal(VyrFrameType types, int32_t timeout);

    // Bytes sent on the main connection, else the audio connection; 0 when nothing was sent.
    int32_t SendMetadata(const VyrMetadata& m);
    std::string SuggestedQualityText() const;

    VyrTally GetTallyInternal() override;

    // Raised in redirect-monitor mode, on the connection's receive thread, for each redirect seen.
    RedirectChangedEvent RedirectChanged;
    std::atomic<bool> RedirectMonitor{false};

protected:
    void DisposeInternal() override;
    void OnRedirectChanged(VyrChannel& channel) override;
    void OnDisconnected(VyrChannel& channel) override;

private:
    using Clock = std::chrono::steady_clock;
    using EventSet = std::vector<std::shared_ptr<VyrAutoResetEvent>>;

    VyrReceive(std::string address, VyrFrameType frameTypes, VyrPreferredVideoFormat preferredVideoFormat,
               VyrReceiveFlags flags);
    VyrReceive(std::string url, VyrDiscoveryClient* client);

    std::shared_ptr<VyrReceive> Self();
    void SetupWaitHandles();
    void DestroyWaitHandles();
    const EventSet* WaitSetFor(VyrFrameType types) const;

    // Starts connecting state.Socket to the next address of its list; throws when that cannot start.
    void ConnectNext(const std::shared_ptr<ConnectionState>& state);
    void Connect_Completed(const std::shared_ptr<ConnectionState>& state, const asio::error_code& error);
    void ConnectionCompleted(const std::shared_ptr<ConnectionState>& state, const asio::error_code& error);
    void Handshake(ConnectionState& state);
    std::shared_ptr<ConnectionState>& PendingSlot(VyrFrameType kind);

    std::shared_ptr<VyrRedirect> SideChannel() const;

    // A receiver of the registry that is not connected tries again by itself after a back-off that
    // doubles with each try, so that no owner has to poll it; only the loss of a connection that
    // proved itself (greeted, and up for a few seconds) starts it again from the shortest. Safe on
    // a connection's receive thread: it never waits for connectLock.
    void ScheduleReconnect(bool afterProvenConnection = false);
    void ReconnectNow();
    // Connects to the actual address again, the current connections closed first when asked; a
    // failure to start schedules the next try.
    void Reconnect(bool closeFirst);
    // Starts the look-up of the host of a URL's address (none while one is in flight), then connects;
    // an answer for an address the receiver has been redirected from starts the look-up of the new one.
    void LookUp(const std::shared_ptr<VyrAddress>& a, const std::string& actual);
    void LookedUp(const std::shared_ptr<VyrAddress>& a, const std::string& actual,
                  const std::vector<asio::ip::address>& addresses, const std::string& lookupFailure);
    // Looks the actual address up and connects, whenever the last lookup was; under connectLock.
    void ConnectAgain();

    VyrSharedSlot<VyrChannel> mainChannel;
    VyrSharedSlot<VyrChannel> audioChannel;
    ChangedToken mainChannelToken = 0;
    ChangedToken audioChannelToken = 0;
    const std::string address;
    std::recursive_mutex connectLock;
    std::shared_ptr<VyrAutoResetEvent> mainFrameReady;
    std::shared_ptr<VyrAutoResetEvent> audioFrameReady;
    // Filled once at construction and never changed, so waiters read them without a lock; they
    // keep their events alive after the release has dropped the event fields.
    EventSet waitAll;
    EventSet waitVideo;
    EventSet waitAudio;
    EventSet waitVideoAudio;
    EventSet waitMetadata;
    std::unique_ptr<codecs::VyrFPA1Codec> codec;
    std::shared_ptr<ConnectionState> pendingMain;
    std::shared_ptr<ConnectionState> pendingAudio;
    // Set at construction and kept: connect paths read them without a lock.
    const std::shared_ptr<VyrDiscovery> discovery;
    // Raw: the client owns this receiver and releases it before itself.
    VyrDiscoveryClient* const discoveryClient = nullptr;
    // Absent until the first redirect is followed; written by receive threads, read by any thread.
    VyrSharedSlot<const std::string> redirectedAddress;
    std::unique_ptr<VyrFrame> loanedVideoFrame;
    std::unique_ptr<VyrFrame> loanedAudioFrame;
    std::unique_ptr<uint8_t[]> compressedBuffer;
    std::atomic<VyrFrameType> frameTypes{VyrFrameType::None};
    VyrReceiveFlags flags = VyrReceiveFlags::None;
    VyrPreferredVideoFormat preferredVideoFormat{};
    VyrQuality suggestedQuality = VyrQuality::Default;
    VyrTally ownTally;
    // Steady time, so a change of the wall clock never holds lookups back.
    std::atomic<Clock::time_point> lastConnectAttempt{Clock::time_point::min()};
    std::atomic<bool> lookupPending{false};
    // A reconnect for a redirect the side channel reported is queued and has not started yet.
    std::atomic<bool> redirectReconnectQueued{false};
    // Makes the first redirect's test for a side channel and its creation one step, as the main
    // and the audio connection may report redirects at the same time.
    std::mutex sideChannelLock;
    // Guards the four below.
    std::mutex reconnectLock;
    asio::steady_timer reconnectTimer;
    Clock::duration reconnectDelay;
    bool reconnectPending = false;
    // When the last connection was made.
    Clock::time_point connectedAt{};
    // The lines each connect attempt and each connection writes, which a source that refuses or
    // drops every connection would make this receiver repeat for ever; its connections share it.
    const std::shared_ptr<VyrRepeatedLog> connectLog;
};

} // namespace libvyrnet

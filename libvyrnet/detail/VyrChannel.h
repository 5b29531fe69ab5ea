#pragma once

#include "VyrBase.h"
#include "detail/VyrChannelParser.h"
#include "VyrEvent.h"
#include "detail/VyrFifo.h"
#include "VyrFrame.h"
#include "detail/VyrHandlerMemory.h"
#include "VyrMetadata.h"
#include "detail/VyrSenderInfo.h"
#include "detail/VyrRepeatedLog.h"
#include "detail/VyrSocketAsyncPool.h"
#include "VyrTally.h"
#include "detail/VyrTcpSocket.h"
#include "VyrTypes.h"

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvyrnet {

class VyrAutoResetEvent;

// One TCP connection of the transport: it keeps one receive posted, splits the byte stream into
// frames, acts on the control texts, queues video and audio frames and ordinary metadata for its
// owner, sends frames through two pools of send records, and reports tally changes,
// disconnection and redirects through Changed. Made through Create: every completion holds it.
class VyrChannel : public VyrBase, public std::enable_shared_from_this<VyrChannel>, private VyrChannelParser::Sink {
public:
    // Callbacks run on the receive thread under ReceiveLock; one may dispose the channel.
    using ChangedEvent = VyrEvent<VyrChannel&, const VyrEventArgs&>;

    // kind (Video, Audio or Metadata) chooses the buffer and pool sizes only. The ready events are
    // the owner's and must outlive the channel's receiving; either may be null.
    static std::shared_ptr<VyrChannel> Create(asio::ip::tcp::socket socket, VyrFrameType kind,
                                              std::shared_ptr<VyrAutoResetEvent> frameReady,
                                              std::shared_ptr<VyrAutoResetEvent> metadataReady,
                                              bool smallMediaPool = false);

    ChangedEvent Changed;

    // Lines this connection would repeat for its peer (invalid texts, the socket's close) go
    // through the owner's log from now on: an owner that makes connection after connection to the
    // same peer sums them up across all of them. Before StartReceive.
    void ShareRepeatedLog(std::shared_ptr<VyrRepeatedLog> log);

    // Texts wait in the owner's queue however long the owner takes: while it is full the connection
    // reads no further, so the peer's sending waits (TCP's window), and no text is dropped. For an
    // owner that must see every text and always comes back for the next. Before StartReceive.
    void KeepEveryText() { EveryTextKept.store(true); }

    void StartReceive();

    // Bytes handed to the socket, or 0 when the frame was not sent.
    int32_t Send(VyrFrame& frame);
    int32_t Send(const VyrMetadata& item);
    // Sends a metadata frame made by EncodeMetadata; many connections share its bytes.
    int32_t SendEncoded(const std::shared_ptr<const std::vector<uint8_t>>& frame);
    // The wire bytes of the item's metadata frame; none when it is longer than a frame may be.
    static std::shared_ptr<const std::vector<uint8_t>> EncodeMetadata(const VyrMetadata& item);

    bool IsMetadata() const { return (Subscriptions() & 1) != 0; }
    int32_t ReadyFrameCount();
    int32_t ReadyMetadataCount();
    // The oldest ready frame, on loan: the owner gives it back through ReturnFrame.
    std::unique_ptr<VyrFrame> ReceiveFrame();
    void ReturnFrame(std::unique_ptr<VyrFrame> frame);
    std::unique_ptr<VyrMetadata> ReceiveMetadata();

    void CloseSocket();

    // None once the socket is closed.
    std::shared_ptr<VyrTcpSocket> Socket();
    const asio::ip::tcp::endpoint& RemoteEndPoint() const { return RemoteEndPointValue; }
    VyrTally Tally() const;
    std::optional<std::string> Redirect();
    bool Preview() const { return PreviewValue.load(); }
    VyrQuality Quality() const { return static_cast<VyrQuality>(QualityValue.load()); }
    std::optional<VyrSenderInfo> SenderInfo();
    int32_t Subscriptions() const { return SubscriptionsValue.load(); }
    // Whether a whole frame has come from the peer: a source greets each connection at once.
    bool Greeted() const { return GreetedValue.load(std::memory_order_relaxed); }

protected:
    void DisposeInternal() override;

private:
    VyrChannel(asio::ip::tcp::socket socket, VyrFrameType kind, std::shared_ptr<VyrAutoResetEvent> frameReady,
               std::shared_ptr<VyrAutoResetEvent> metadataReady, bool smallMediaPool);

    // Handles a completed receive (when given) and posts the next, until one has to wait: a run of
    // immediate completions is handled here in a loop, never by nested calls.
    void ReceiveLoop(const asio::error_code* completed, size_t transferred);
    void Receive_Completed(const asio::error_code& error, size_t transferred);
    // One completed receive; true when the next receive is to be posted.
    bool HandleReceive(const asio::error_code& error, size_t transferred);

    bool ProcessMetadata(VyrFrame& frame) override;
    void QueueFrame(std::unique_ptr<VyrFrame> frame) override;
    void ProtocolFailure(const std::string& text) override;
    bool Stopped() override { return Disposing.load(); }
    bool HoldFrame() override { return FramesTaken.load(); }
    bool HoldText(int32_t length) override;
    void FrameDropped() override;
    // Under ReadyMetadataLock: queues the text for the owner, or answers why it was dropped.
    std::optional<std::string_view> QueueText(std::string text, int64_t timestamp);
    // Under ReadyMetadataLock: the oldest queued text, its bytes let go.
    std::unique_ptr<VyrMetadata> PopText();

    // Under ReceiveLock while the parser waits: hands on what it keeps once the owner has made
    // room (or has stopped taking), else waits for the owner's next take or HoldLimit. True when
    // receiving goes on now.
    bool EndHold();
    // Under ReceiveLock: one wait of HoldTimer until HoldDeadline.
    void WaitForHoldDeadline();
    void HoldTimerFired(const asio::error_code& error);
    // A wait of EndHold is over: the owner took something, or the time ran out (expired).
    void HoldEnded(bool expired);
    // Called by the owner after it took a text or gave a frame back: ends a wait for it.
    void OwnerMadeRoom();

    void SetQualityFrom(const std::string& text);
    void UpdateTally(VyrTally tally);
    void RaiseChanged(VyrEventType type);

    std::recursive_mutex ReceiveLock;
    std::mutex SendLock;

    std::mutex SocketLock;
    std::shared_ptr<VyrTcpSocket> SocketValue;
    asio::ip::tcp::endpoint RemoteEndPointValue;

    VyrChannelParser Parser;
    // Set while the parser waits for the owner, whose next take then resumes receiving. An owner
    // that has taken frames (texts) since the last wait that ran out is waited for; one that takes
    // none is not, and what finds no room is dropped.
    // At most one wait of it is in flight: a hold that begins while the wait of an earlier one
    // is still out moves HoldDeadline, and that wait waits on when it fires; so holds in quick
    // succession cancel nothing and never need more than the handler memory's slots.
    asio::steady_timer HoldTimer;
    // Both under ReceiveLock.
    bool HoldTimerWaiting = false;
    std::chrono::steady_clock::time_point HoldDeadline;
    // The memory of the receive, resume and timer handlers, reused from one to the next.
    VyrHandlerMemory ReceiveMemory;
    VyrHandlerMemory HoldTimerMemory;
    VyrHandlerMemory ResumeMemory;
    std::atomic<bool> Holding{false};
    // A resume posted by OwnerMadeRoom has not started yet.
    std::atomic<bool> ResumeQueued{false};
    std::atomic<bool> FramesTaken{false};
    std::atomic<bool> TextsTaken{false};
    std::atomic<bool> EveryTextKept{false};
    std::shared_ptr<VyrSocketAsyncPool> MediaSendPool;
    std::shared_ptr<VyrSocketAsyncPool> MetadataSendPool;

    std::mutex ReadyFramesLock;
    VyrFifo<std::unique_ptr<VyrFrame>> ReadyFrames;
    std::shared_ptr<VyrAutoResetEvent> FrameReady;
    std::mutex ReadyMetadataLock;
    VyrFifo<std::unique_ptr<VyrMetadata>> ReadyMetadata;
    // The bytes of the texts in ReadyMetadata, also counted in VyrQueuedTextBytes.
    int64_t ReadyMetadataBytes = 0;
    std::shared_ptr<VyrAutoResetEvent> MetadataReady;

    VyrEventArgs ChangeArgs;
    // What the peer's texts make this connection log again and again: its own log, or its owner's.
    VyrRepeatedLog OwnRepeats;
    std::shared_ptr<VyrRepeatedLog> SharedRepeats;
    VyrRepeatedLog* Repeats = &OwnRepeats;

    // Written only by the receive side; Send and owners read the first four from other threads.
    std::atomic<int32_t> SubscriptionsValue{0};
    std::atomic<bool> GreetedValue{false};
    std::atomic<bool> PreviewValue{false};
    std::atomic<VyrTally> TallyValue{VyrTally{}};
    std::atomic<int32_t> QualityValue{static_cast<int32_t>(VyrQuality::Default)};
    std::mutex StateLock;
    std::optional<std::string> RedirectValue;
    std::optional<VyrSenderInfo> SenderInfoValue;
};

} // namespace libvyrnet

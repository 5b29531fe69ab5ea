#include "detail/VyrChannel.h"

#include "detail/VyrAutoResetEvent.h"
#include "detail/VyrConstants.h"
#include "detail/VyrControlTexts.h"
#include "detail/VyrHeapTrim.h"
#include "VyrCulture.h"
#include "VyrFailure.h"
#include "detail/VyrLogText.h"
#include "VyrLogging.h"
#include "detail/VyrMetadataUtils.h"
#include "detail/VyrQueuedTextBytes.h"
#include "VyrRedirect.h"
#include "detail/VyrSocketError.h"
#include "detail/VyrThreadPool.h"
#include "detail/VyrUtils.h"

#include <pugixml.hpp>

#include <chrono>
#include <string_view>
#include <utility>

namespace libvyrnet {

namespace {

struct ChannelSizes {
    int32_t SocketReceiveBuffer;
    int32_t ReceiveBuffer;
    int32_t FrameCount;
};

ChannelSizes SizesFor(VyrFrameType kind)
{
    switch (kind) {
    case VyrFrameType::Video:
        return {VyrConstants::MediaSocketReceiveBufferSize, VyrConstants::MaxFrameLength,
                VyrConstants::VideoFramePoolCount};
    case VyrFrameType::Audio:
        return {VyrConstants::MediaSocketReceiveBufferSize, VyrConstants::ReceiveBufferSize,
                VyrConstants::AudioFramePoolCount};
    default:
        return {VyrConstants::MetadataSocketReceiveBufferSize, VyrConstants::ReceiveBufferSize, 1};
    }
}

// The socket options of every connection, applied before the socket is shared.
asio::ip::tcp::socket Configure(asio::ip::tcp::socket socket, int32_t receiveBufferSize)
{
    socket.set_option(asio::ip::tcp::no_delay(true));
    socket.set_option(asio::socket_base::send_buffer_size(VyrConstants::SocketSendBufferSize));
    socket.set_option(asio::socket_base::receive_buffer_size(receiveBufferSize));
    return socket;
}

// The tally texts and the tally each one reports, in the order a connection tests them.
constexpr std::pair<std::string_view, VyrTally> TallyTexts[] = {
    {VyrControlTexts::TallyPreviewProgram, VyrTally{1, 1}},
    {VyrControlTexts::TallyProgram, VyrTally{0, 1}},
    {VyrControlTexts::TallyPreview, VyrTally{1, 0}},
    {VyrControlTexts::TallyNone, VyrTally{0, 0}},
};

// One turn of a connection on a pool thread: at most this many receives that complete at once, and
// no further receive once this many bytes came in that turn. The next goes through the pool's
// queue, behind the work of other connections, so a peer that keeps the socket full takes no
// more than its turn from them.
constexpr int MaxImmediateReceives = 256;
constexpr size_t MaxTurnBytes = size_t{64} << 10;

// What the log says of a text or frame the owner had no room for.
static_assert(VyrConstants::MaxQueuedMetadata == 60 && VyrConstants::MaxQueuedMetadataBytes == int64_t{16} << 20 &&
              VyrConstants::MaxQueuedMetadataBytesPerProcess == int64_t{64} << 20);
constexpr std::string_view QueueFullOfTexts = "the owner's queue holds 60 texts";
constexpr std::string_view QueueFullOfBytes = "the owner's queue holds 16 MiB of texts";
constexpr std::string_view ProcessFullOfBytes = "the queues of the process hold 64 MiB of texts";
constexpr std::string_view NoFreeFrame = "the owner holds every frame";

// How long a complete frame is kept for an owner that is taking frames but has none free: past
// it the frame is dropped, and frames are no longer kept until the owner takes one again.
constexpr std::chrono::milliseconds HoldLimit{20};

// A receive's completion handler that takes its memory from the channel's handler memory and tells
// the pool that it carries on the work of the thread that starts the receive: a receive that
// completes at once then waits behind the work already queued, as any other, but wakes no other
// thread, so ending a turn costs the connection little.
template <typename Function> struct ReceiveContinuation {
    using allocator_type = VyrHandlerAllocator<void>;

    Function Call;
    allocator_type Allocator;

    allocator_type get_allocator() const noexcept { return Allocator; }
    void operator()(const asio::error_code& error, size_t transferred) { Call(error, transferred); }
    friend bool asio_handler_is_continuation(ReceiveContinuation*) { return true; }
};

template <typename Function> ReceiveContinuation<Function> MakeReceiveContinuation(Function call, VyrHandlerMemory& memory)
{
    return {std::move(call), VyrHandlerAllocator<void>(memory)};
}

constexpr std::pair<std::string_view, VyrQuality> QualityNames[] = {
    {"Default", VyrQuality::Default}, {"Low", VyrQuality::Low}, {"Medium", VyrQuality::Medium}, {"High", VyrQuality::High}};

} // namespace

std::shared_ptr<VyrChannel> VyrChannel::Create(asio::ip::tcp::socket socket, VyrFrameType kind,
                                               std::shared_ptr<VyrAutoResetEvent> frameReady,
                                               std::shared_ptr<VyrAutoResetEvent> metadataReady, bool smallMediaPool)
{
    return std::shared_ptr<VyrChannel>(
        new VyrChannel(std::move(socket), kind, std::move(frameReady), std::move(metadataReady), smallMediaPool));
}

VyrChannel::VyrChannel(asio::ip::tcp::socket socket, VyrFrameType kind, std::shared_ptr<VyrAutoResetEvent> frameReady,
                       std::shared_ptr<VyrAutoResetEvent> metadataReady, bool smallMediaPool)
    : RemoteEndPointValue(socket.remote_endpoint())
    , Parser(SizesFor(kind).ReceiveBuffer, SizesFor(kind).FrameCount, VyrConstants::ReceiveFrameInitialSize)
    , HoldTimer(VyrThreadPool::Context())
    , MediaSendPool(VyrSocketAsyncPool::Create(smallMediaPool ? VyrConstants::MetadataSendPoolCount
                                                              : VyrConstants::MediaSendPoolCount))
    , MetadataSendPool(VyrSocketAsyncPool::Create(VyrConstants::MetadataSendPoolCount))
    , FrameReady(std::move(frameReady))
    , MetadataReady(std::move(metadataReady))
{
    SocketValue = VyrTcpSocket::Create(Configure(std::move(socket), SizesFor(kind).SocketReceiveBuffer));
}

std::shared_ptr<VyrTcpSocket> VyrChannel::Socket()
{
    std::scoped_lock lock(SocketLock);
    return SocketValue;
}

VyrTally VyrChannel::Tally() const { return TallyValue.load(); }

std::optional<std::string> VyrChannel::Redirect()
{
    std::scoped_lock lock(StateLock);
    return RedirectValue;
}

std::optional<VyrSenderInfo> VyrChannel::SenderInfo()
{
    std::scoped_lock lock(StateLock);
    return SenderInfoValue;
}

int32_t VyrChannel::Send(VyrFrame& frame)
{
    std::scoped_lock lock(SendLock);
    try {
        if (Disposing.load()) return 0;
        const bool metadata = frame.FrameType() == VyrFrameType::Metadata;
        if (!metadata) {
            const int32_t bits = static_cast<int32_t>(frame.FrameType());
            if ((Subscriptions() & bits) != bits) return 0;
        }
        frame.Preview = metadata ? false : Preview();
        const int64_t length = frame.Length();
        if (length > VyrConstants::MaxFrameLength) return 0;
        VyrSocketAsyncPool& pool = metadata ? *MetadataSendPool : *MediaSendPool;
        VyrSocketAsyncPool::OperationPtr record = pool.GetEventArgs();
        if (!record) return 0;
        const auto count = static_cast<int32_t>(length);
        VyrSocketAsyncPool::Resize(record.get(), count);
        frame.WriteTo(std::span<uint8_t>(record->Buffer).first(static_cast<size_t>(count)));
        record->Offset = 0;
        record->Count = count;
        pool.SendAsync(Socket(), std::move(record));
        return count;
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrChannel.Send");
        return 0;
    }
}

int32_t VyrChannel::Send(const VyrMetadata& item) { return SendEncoded(EncodeMetadata(item)); }

std::shared_ptr<const std::vector<uint8_t>> VyrChannel::EncodeMetadata(const VyrMetadata& item)
{
    VyrFrame frame(VyrFrameType::Metadata, VyrBuffer::FromMetadata(item.XML));
    frame.SetTimestamp(item.Timestamp());
    const int64_t length = frame.Length();
    if (length > VyrConstants::MaxFrameLength) return nullptr;
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(length));
    frame.WriteTo(*bytes);
    return bytes;
}

int32_t VyrChannel::SendEncoded(const std::shared_ptr<const std::vector<uint8_t>>& frame)
{
    std::scoped_lock lock(SendLock);
    try {
        if (Disposing.load() || !frame) return 0;
        VyrSocketAsyncPool::OperationPtr record = MetadataSendPool->GetEventArgs();
        if (!record) return 0;
        const auto count = static_cast<int32_t>(frame->size());
        record->Shared = frame;
        record->Offset = 0;
        record->Count = count;
        MetadataSendPool->SendAsync(Socket(), std::move(record));
        return count;
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrChannel.Send");
        return 0;
    }
}

int32_t VyrChannel::ReadyFrameCount()
{
    std::scoped_lock lock(ReadyFramesLock);
    return static_cast<int32_t>(ReadyFrames.Size());
}

int32_t VyrChannel::ReadyMetadataCount()
{
    std::scoped_lock lock(ReadyMetadataLock);
    return static_cast<int32_t>(ReadyMetadata.Size());
}

std::unique_ptr<VyrFrame> VyrChannel::ReceiveFrame()
{
    std::scoped_lock lock(ReadyFramesLock);
    if (Disposing.load() || ReadyFrames.Empty()) return nullptr;
    FramesTaken.store(true);
    return ReadyFrames.Pop();
}

void VyrChannel::ReturnFrame(std::unique_ptr<VyrFrame> frame)
{
    std::scoped_lock lock(ReadyFramesLock);
    if (!frame) return;
    if (Disposing.load()) {
        frame->Dispose();
        return;
    }
    Parser.FramePool().Return(std::move(frame));
    OwnerMadeRoom();
}

void VyrChannel::OwnerMadeRoom()
{
    // A resume still queued ends whatever hold is under way when it runs: one is enough.
    if (Holding.exchange(false) && !ResumeQueued.exchange(true))
        asio::post(VyrThreadPool::Context(),
                   asio::bind_allocator(VyrHandlerAllocator<void>(ResumeMemory), [self = shared_from_this()] {
                       self->ResumeQueued.store(false);
                       self->HoldEnded(false);
                   }));
}

bool VyrChannel::HoldText(int32_t length)
{
    std::scoped_lock lock(ReadyMetadataLock);
    if (!(TextsTaken.load() || EveryTextKept.load()) || ReadyMetadata.Empty()) return false;
    return ReadyMetadata.Size() >= static_cast<size_t>(VyrConstants::MaxQueuedMetadata) ||
           ReadyMetadataBytes + length > VyrConstants::MaxQueuedMetadataBytes;
}

std::optional<std::string_view> VyrChannel::QueueText(std::string text, int64_t timestamp)
{
    const auto bytes = static_cast<int64_t>(text.size());
    if (ReadyMetadata.Size() >= static_cast<size_t>(VyrConstants::MaxQueuedMetadata)) return QueueFullOfTexts;
    if (ReadyMetadataBytes + bytes > VyrConstants::MaxQueuedMetadataBytes) return QueueFullOfBytes;
    // A connection that keeps every text is bounded by its own queue and makes its peer wait, so
    // other connections' texts never make it drop one; it is set before the first receive.
    if (!EveryTextKept.load() && !VyrQueuedTextBytes::Process().Take(bytes)) return ProcessFullOfBytes;
    ReadyMetadataBytes += bytes;
    ReadyMetadata.Push(std::make_unique<VyrMetadata>(std::move(text), RemoteEndPointValue, timestamp));
    return std::nullopt;
}

std::unique_ptr<VyrMetadata> VyrChannel::PopText()
{
    std::unique_ptr<VyrMetadata> item = ReadyMetadata.Pop();
    const auto bytes = static_cast<int64_t>(item->XML.size());
    ReadyMetadataBytes -= bytes;
    if (!EveryTextKept.load()) VyrQueuedTextBytes::Process().Give(bytes);
    return item;
}

void VyrChannel::FrameDropped() { Repeats->Write("FrameDropped", NoFreeFrame, "VyrChannel.Receive"); }

bool VyrChannel::EndHold()
{
    // Set before the parser looks for room: room the owner makes after the look finds it set.
    Holding.store(true);
    if (!Parser.Consume(0, *this)) return false;
    if (!Parser.Waiting()) {
        Holding.store(false);
        return true;
    }
    HoldDeadline = std::chrono::steady_clock::now() + HoldLimit;
    if (!HoldTimerWaiting) WaitForHoldDeadline();
    return false;
}

void VyrChannel::WaitForHoldDeadline()
{
    HoldTimerWaiting = true;
    HoldTimer.expires_at(HoldDeadline);
    HoldTimer.async_wait(asio::bind_allocator(VyrHandlerAllocator<void>(HoldTimerMemory),
                                              [self = shared_from_this()](const asio::error_code& error) {
                                                  self->HoldTimerFired(error);
                                              }));
}

void VyrChannel::HoldTimerFired(const asio::error_code& error)
{
    std::scoped_lock lock(ReceiveLock);
    HoldTimerWaiting = false;
    if (error || Disposing.load() || !Parser.Waiting()) return;
    // The wait of a hold that has ended: the hold now under way ends later.
    if (HoldDeadline > std::chrono::steady_clock::now()) {
        WaitForHoldDeadline();
        return;
    }
    HoldEnded(true);
}

void VyrChannel::HoldEnded(bool expired)
{
    std::scoped_lock lock(ReceiveLock);
    if (Disposing.load() || !Parser.Waiting()) return;
    Holding.store(false);
    // An owner that keeps every text is waited for again, however long it takes.
    if (expired && !EveryTextKept.load()) {
        FramesTaken.store(false);
        TextsTaken.store(false);
    }
    try {
        if (EndHold()) ReceiveLoop(nullptr, 0);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrChannel.Receive");
    }
}

std::unique_ptr<VyrMetadata> VyrChannel::ReceiveMetadata()
{
    std::unique_ptr<VyrMetadata> item;
    {
        std::scoped_lock lock(ReadyMetadataLock);
        if (Disposing.load() || ReadyMetadata.Empty()) return nullptr;
        TextsTaken.store(true);
        item = PopText();
    }
    OwnerMadeRoom();
    return item;
}

void VyrChannel::CloseSocket()
{
    std::scoped_lock lock(ReceiveLock);
    std::shared_ptr<VyrTcpSocket> socket;
    {
        std::scoped_lock socketLock(SocketLock);
        socket = std::move(SocketValue);
    }
    if (socket) socket->Close();
}

void VyrChannel::ShareRepeatedLog(std::shared_ptr<VyrRepeatedLog> log)
{
    SharedRepeats = std::move(log);
    Repeats = SharedRepeats.get();
}

void VyrChannel::StartReceive()
{
    // The owner may drop its last reference from a Changed callback run by an immediate completion.
    const std::shared_ptr<VyrChannel> self = shared_from_this();
    std::scoped_lock lock(ReceiveLock);
    Parser.Reset();
    ReceiveLoop(nullptr, 0);
}

void VyrChannel::Receive_Completed(const asio::error_code& error, size_t transferred)
{
    std::scoped_lock lock(ReceiveLock);
    ReceiveLoop(&error, transferred);
}

void VyrChannel::ReceiveLoop(const asio::error_code* completed, size_t transferred)
{
    try {
        asio::error_code error = completed ? *completed : asio::error_code();
        bool handle = completed != nullptr;
        size_t turnBytes = 0;
        for (int turn = 0;; ++turn) {
            if (handle && !HandleReceive(error, transferred)) return;
            if (handle) turnBytes += transferred;
            if (Parser.Waiting() && !EndHold()) return;
            const std::shared_ptr<VyrTcpSocket> socket = Socket();
            if (Disposing.load() || !socket || !socket->IsConnected()) return;
            const std::span<uint8_t> window = Parser.Window();
            // Reading goes on where the data is while it lasts, but a peer that keeps the socket
            // full would keep this thread here for good: after a turn's worth of immediate
            // completions the next receive goes through the pool, so the owner's thread returns
            // and pool threads take turns with other connections.
            if (turn < MaxImmediateReceives && turnBytes < MaxTurnBytes)
                transferred = socket->TryReceive(window.data(), window.size(), error);
            else
                error = asio::error::would_block;
            if (error == asio::error::would_block) {
                socket->AsyncReceive(window.data(), window.size(),
                                     MakeReceiveContinuation(
                                         [self = shared_from_this()](const asio::error_code& e, size_t n) {
                                             self->Receive_Completed(e, n);
                                         },
                                         ReceiveMemory));
                return;
            }
            // Completed at once: handled by the next turn of this loop, never one call deeper.
            handle = true;
        }
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrChannel.Receive");
    }
}

bool VyrChannel::HandleReceive(const asio::error_code& error, size_t transferred)
{
    if (Disposing.load() || !Socket()) return false;
    if (error || transferred == 0) {
        Repeats->Write("SocketClosing", VyrSocketError::Name(error) + "," + std::to_string(transferred),
                       "VyrChannel.Receive");
        CloseSocket();
        RaiseChanged(VyrEventType::Disconnected);
        return false;
    }
    return Parser.Consume(static_cast<int32_t>(transferred), *this);
}

void VyrChannel::ProtocolFailure(const std::string& text)
{
    CloseSocket();
    Repeats->Write("ProtocolFailure", VyrLogText::Outside(text), "VyrReceive");
    RaiseChanged(VyrEventType::Disconnected);
}

void VyrChannel::QueueFrame(std::unique_ptr<VyrFrame> frame)
{
    GreetedValue.store(true, std::memory_order_relaxed);
    {
        std::scoped_lock lock(ReadyFramesLock);
        ReadyFrames.Push(std::move(frame));
    }
    // Set once the queue is free: the owner it wakes goes straight for that lock.
    if (FrameReady) FrameReady->Set();
}

bool VyrChannel::ProcessMetadata(VyrFrame& frame)
{
    if (frame.FrameType() != VyrFrameType::Metadata) return false;
    GreetedValue.store(true, std::memory_order_relaxed);
    const VyrRepeatedLog::Scope scope(*Repeats);
    const VyrBuffer& data = *frame.Data;
    std::string text = VyrUtils::BytesToStringUTF8(
        std::string_view(reinterpret_cast<const char*>(data.Buffer.data()) + data.Offset, static_cast<size_t>(data.Length)));

    if (text == VyrControlTexts::SubscribeVideo) {
        SubscriptionsValue.fetch_or(2);
        return true;
    }
    if (text == VyrControlTexts::SubscribeAudio) {
        SubscriptionsValue.fetch_or(4);
        return true;
    }
    if (text == VyrControlTexts::SubscribeMetadata) {
        if ((SubscriptionsValue.fetch_or(1) & 1) == 0) RaiseChanged(VyrEventType::MetadataSubscribed);
        return true;
    }
    for (const auto& [tallyText, tally] : TallyTexts) {
        if (text == tallyText) {
            UpdateTally(tally);
            return true;
        }
    }
    if (text == VyrControlTexts::PreviewOn) {
        PreviewValue.store(true);
        return true;
    }
    if (text == VyrControlTexts::PreviewOff) {
        PreviewValue.store(false);
        return true;
    }
    if (VyrCulture::StartsWith(text, VyrControlTexts::QualityOpening)) {
        SetQualityFrom(text);
        return true;
    }
    if (VyrCulture::StartsWith(text, VyrControlTexts::SenderInfoOpening)) {
        std::optional<VyrSenderInfo> info = VyrSenderInfo::FromXML(text);
        std::scoped_lock lock(StateLock);
        SenderInfoValue = std::move(info);
    } else if (VyrCulture::StartsWith(text, VyrControlTexts::RedirectOpening)) {
        std::optional<std::string> address = VyrRedirect::FromXML(text);
        {
            std::scoped_lock lock(StateLock);
            RedirectValue = std::move(address);
        }
        RaiseChanged(VyrEventType::RedirectChanged);
        return true;
    }

    std::optional<std::string_view> dropped;
    {
        std::scoped_lock lock(ReadyMetadataLock);
        dropped = QueueText(std::move(text), frame.Timestamp());
        if (MetadataReady) MetadataReady->Set();
    }
    if (dropped) Repeats->Write("TextDropped", *dropped, "VyrChannel.Receive");
    return true;
}

void VyrChannel::SetQualityFrom(const std::string& text)
{
    const auto document = VyrMetadataUtils::TryParse(text);
    if (!document) return;
    const pugi::xml_node root = document->document_element();
    if (!root) return;
    const pugi::xml_attribute attribute = root.attribute("Quality");
    if (!attribute) return;
    const std::string_view name = attribute.value();
    for (const auto& [candidate, quality] : QualityNames) {
        if (name == candidate) {
            QualityValue.store(static_cast<int32_t>(quality));
            return;
        }
    }
}

void VyrChannel::UpdateTally(VyrTally tally)
{
    if (TallyValue.load() == tally) return;
    TallyValue.store(tally);
    RaiseChanged(VyrEventType::TallyChanged);
}

void VyrChannel::RaiseChanged(VyrEventType type)
{
    ChangeArgs.Type = type;
    Changed.Raise(*this, ChangeArgs);
}

void VyrChannel::DisposeInternal()
{
    { std::scoped_lock lock(SendLock); }
    { std::scoped_lock lock(ReadyFramesLock); }
    {
        std::scoped_lock lock(ReadyMetadataLock);
        while (!ReadyMetadata.Empty()) PopText();
    }
    CloseSocket();
    MediaSendPool->Dispose();
    MetadataSendPool->Dispose();
    {
        std::scoped_lock lock(ReadyFramesLock);
        while (!ReadyFrames.Empty()) ReadyFrames.Pop()->Dispose();
    }
    // No receive handler touches the parser any more: CloseSocket waited for a running one, later
    // ones see Disposing, and one that released the channel from its own callback stops as soon as
    // the callback returns.
    std::scoped_lock lock(ReceiveLock);
    HoldTimer.cancel();
    const bool grown = Parser.Grown();
    Parser.Release();
    OwnRepeats.Flush();
    if (grown) VyrHeapTrim::Soon();
}

} // namespace libvyrnet

#include "VyrReceive.h"

#include "detail/VyrAutoResetEvent.h"
#include "detail/VyrChannel.h"
#include "detail/VyrConstants.h"
#include "detail/VyrControlTexts.h"
#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryClient.h"
#include "detail/VyrHostLookup.h"
#include "VyrFailure.h"
#include "VyrFrame.h"
#include "detail/VyrLibraryEnd.h"
#include "detail/VyrLogText.h"
#include "VyrLogging.h"
#include "VyrMetadata.h"
#include "detail/VyrMetadataBatch.h"
#include "detail/VyrNoInherit.h"
#include "VyrRedirect.h"
#include "detail/VyrRepeatedLog.h"
#include "detail/VyrTcpKeepAlive.h"
#include "detail/VyrThreadPool.h"
#include "codecs/VyrFPA1Codec.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace libvyrnet {

namespace {

constexpr std::string_view LogSource = "VyrReceive";
constexpr std::string_view ConnectSource = "VyrReceive.Connect";
constexpr int MaxWaits = 4;
// Short enough that a connection the source's listen queue reset comes back unnoticed, long enough
// at its limit that a source that is gone costs one lookup (and at most one connect) a second.
constexpr std::chrono::milliseconds FirstReconnectDelay{20};
constexpr std::chrono::milliseconds MaxReconnectDelay{1000};
// A peer that accepts and closes at once, or never greets, must not be tried again at the shortest
// delay: a connection proves itself by being greeted and staying up this long.
constexpr std::chrono::seconds ProvenAfter{3};

std::string_view KindName(VyrFrameType kind)
{
    switch (kind) {
    case VyrFrameType::Video:
        return "Video";
    case VyrFrameType::Audio:
        return "Audio";
    default:
        return "Metadata";
    }
}

std::string_view QualityName(VyrQuality quality)
{
    switch (quality) {
    case VyrQuality::Low:
        return "Low";
    case VyrQuality::Medium:
        return "Medium";
    case VyrQuality::High:
        return "High";
    default:
        return "Default";
    }
}

bool SameAddress(const std::shared_ptr<const std::string>& held, const std::optional<std::string>& given)
{
    if (!held || !given) return !held && !given;
    return *held == *given;
}

void Add(VyrMetadataBatch& batch, std::string_view text) { batch.Add(VyrMetadata(std::string(text))); }

} // namespace

VyrReceive::ConnectionState::ConnectionState(VyrFrameType frameType,
                                             std::shared_ptr<const VyrAddress::IPAddressList> addresses, int32_t port)
    : Socket(VyrThreadPool::Context())
    , FrameType(frameType)
    , Addresses(std::move(addresses))
    , Port(port)
{
}

std::shared_ptr<VyrReceive> VyrReceive::Create(std::string address, VyrFrameType frameTypes,
                                               VyrPreferredVideoFormat preferredVideoFormat, VyrReceiveFlags flags,
                                               const std::function<void(VyrReceive&)>& prepare)
{
    VyrLibraryEnd::RefuseAfterEnd("VyrReceive::Create");
    std::shared_ptr<VyrReceive> receiver(new VyrReceive(std::move(address), frameTypes, preferredVideoFormat, flags));
    if (prepare) prepare(*receiver);
    try {
        receiver->BeginConnect();
        receiver->discovery->Subscribe(receiver);
    } catch (...) {
        // An attempt already started must not complete into a receiver nobody holds.
        receiver->Dispose();
        throw;
    }
    return receiver;
}

std::shared_ptr<VyrReceive> VyrReceive::Create(std::string url, VyrDiscoveryClient* client)
{
    std::shared_ptr<VyrReceive> receiver(new VyrReceive(std::move(url), client));
    try {
        receiver->BeginConnect();
    } catch (...) {
        receiver->Dispose();
        throw;
    }
    return receiver;
}

VyrReceive::VyrReceive(std::string address, VyrFrameType frameTypes, VyrPreferredVideoFormat preferredVideoFormat,
                       VyrReceiveFlags flags)
    : address(std::move(address))
    , discovery(VyrDiscovery::GetInstance())
    , reconnectTimer(VyrThreadPool::Context())
    , reconnectDelay(FirstReconnectDelay)
    , connectLog(std::make_shared<VyrRepeatedLog>())
{
    SetupWaitHandles();
    this->preferredVideoFormat = preferredVideoFormat;
    this->flags = flags;
    this->frameTypes = frameTypes;
    codec = std::make_unique<codecs::VyrFPA1Codec>();
    if (HasFlag(flags, VyrReceiveFlags::IncludeCompressed) || HasFlag(flags, VyrReceiveFlags::CompressedOnly))
        compressedBuffer = std::make_unique_for_overwrite<uint8_t[]>(VyrConstants::MaxFrameLength);
}

VyrReceive::VyrReceive(std::string url, VyrDiscoveryClient* client)
    : address(std::move(url))
    , discoveryClient(client)
    , reconnectTimer(VyrThreadPool::Context())
    , reconnectDelay(FirstReconnectDelay)
    , connectLog(std::make_shared<VyrRepeatedLog>())
{
    SetupWaitHandles();
    frameTypes = VyrFrameType::Metadata;
}

std::shared_ptr<VyrReceive> VyrReceive::Self() { return std::static_pointer_cast<VyrReceive>(shared_from_this()); }

void VyrReceive::SetupWaitHandles()
{
    mainFrameReady = std::make_shared<VyrAutoResetEvent>();
    audioFrameReady = std::make_shared<VyrAutoResetEvent>();
    MetadataReadyEvent = std::make_shared<VyrAutoResetEvent>();
    TallyChangedEvent = std::make_shared<VyrAutoResetEvent>();
    waitAll = {mainFrameReady, audioFrameReady, MetadataReadyEvent};
    waitVideoAudio = {mainFrameReady, audioFrameReady};
    waitVideo = {mainFrameReady};
    waitAudio = {audioFrameReady};
    waitMetadata = {MetadataReadyEvent};
}

void VyrReceive::DestroyWaitHandles()
{
    mainFrameReady.reset();
    audioFrameReady.reset();
    MetadataReadyEvent.reset();
    TallyChangedEvent.reset();
}

const VyrReceive::EventSet* VyrReceive::WaitSetFor(VyrFrameType types) const
{
    switch (static_cast<int32_t>(types)) {
    case 7:
        return &waitAll;
    case 6:
        return &waitVideoAudio;
    case 2:
        return &waitVideo;
    case 4:
        return &waitAudio;
    case 1:
        return &waitMetadata;
    default:
        return nullptr;
    }
}

std::string VyrReceive::GetActualAddress() const
{
    const std::shared_ptr<const std::string> redirected = redirectedAddress.Load();
    if (redirected && !redirected->empty()) return *redirected;
    return address;
}

std::optional<std::string> VyrReceive::GetRedirectedAddress() const
{
    const std::shared_ptr<const std::string> redirected = redirectedAddress.Load();
    if (!redirected) return std::nullopt;
    return *redirected;
}

void VyrReceive::Notify(const std::shared_ptr<VyrAddress>& a)
{
    // A source named longer than DNS-SD allows is listed under the cut of its name.
    if (!a || VyrAddress::LimitFullName(GetActualAddress()) != a->ToString()) return;
    BeginConnect(a);
}

void VyrReceive::BeginConnect()
{
    const Clock::time_point now = Clock::now();
    if (lastConnectAttempt.load() > now - std::chrono::seconds(1)) return;
    lastConnectAttempt = now;
    const std::string actual = GetActualAddress();
    if (discovery && !VyrDiscovery::IsUrl(actual)) {
        const std::shared_ptr<VyrAddress> a = discovery->FindByFullName(actual);
        if (a)
            BeginConnect(a);
        else
            ScheduleReconnect();
        return;
    }
    const std::shared_ptr<VyrAddress> a =
        VyrDiscovery::AddressOfUrl(actual, discovery ? 0 : VyrConstants::DefaultServerPort);
    if (a)
        LookUp(a, actual);
    else
        ScheduleReconnect();
}

void VyrReceive::LookUp(const std::shared_ptr<VyrAddress>& a, const std::string& actual)
{
    // An address literal needs no name server.
    asio::error_code error;
    const asio::ip::address literal = asio::ip::make_address(a->MachineName, error);
    if (!error) {
        a->AddAddress(literal);
        BeginConnect(a);
        return;
    }
    if (lookupPending.exchange(true)) return;
    try {
        VyrHostLookup::Start(a->MachineName,
                             [weak = std::weak_ptr<VyrReceive>(Self()), a, actual](const VyrHostLookup::Answer& answer) {
                                 if (const std::shared_ptr<VyrReceive> self = weak.lock())
                                     self->LookedUp(a, actual, answer.Addresses, answer.Failure);
                             });
    } catch (...) {
        // No answer is coming: the next attempt must be free to look up again.
        lookupPending = false;
        throw;
    }
}

void VyrReceive::LookedUp(const std::shared_ptr<VyrAddress>& a, const std::string& actual,
                          const std::vector<asio::ip::address>& addresses, const std::string& lookupFailure)
{
    lookupPending = false;
    try {
        if (Disposing.load()) return;
        // Redirected meanwhile: the look-up of where the receiver goes now waited for this one.
        if (GetActualAddress() != actual) {
            std::scoped_lock lock(connectLock);
            if (!Disposing.load()) ConnectAgain();
            return;
        }
        if (!lookupFailure.empty())
            connectLog->Write("Look-up of " + VyrLogText::Outside(a->MachineName) + " failed", lookupFailure,
                              "VyrReceive.LookUp");
        a->AddAddresses(addresses);
        BeginConnect(a);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrReceive.LookUp");
        ScheduleReconnect();
    }
}

void VyrReceive::BeginConnect(const std::shared_ptr<VyrAddress>& a)
{
    std::scoped_lock lock(connectLock);
    if (Disposing.load() || !a || IsConnected()) return;
    const std::shared_ptr<const VyrAddress::IPAddressList> addresses = a->Addresses();
    if (pendingAudio || pendingMain) return;
    // A discovery server may list any 32-bit port; one outside the TCP range would wrap to another.
    const int32_t port = a->Port.load();
    if (!addresses || addresses->empty() || port <= 0 || port > std::numeric_limits<uint16_t>::max()) {
        ScheduleReconnect();
        return;
    }
    CloseChannels();

    const std::string target = VyrLogText::Outside(a->ToString()) + ":" + std::to_string(port);
    const VyrFrameType types = frameTypes.load();
    try {
        if (HasFlag(types, VyrFrameType::Video)) {
            connectLog->Write("ConnectingVideo: " + target, {}, "VyrReceive.BeginConnect");
            pendingMain = BeginConnect(VyrFrameType::Video, addresses, port);
        }
        if (HasFlag(types, VyrFrameType::Audio)) {
            connectLog->Write("ConnectingAudio: " + target, {}, "VyrReceive.BeginConnect");
            pendingAudio = BeginConnect(VyrFrameType::Audio, addresses, port);
        }
        if (types == VyrFrameType::Metadata) {
            connectLog->Write("ConnectingMetadata: " + target, {}, "VyrReceive.BeginConnect");
            pendingMain = BeginConnect(VyrFrameType::Metadata, addresses, port);
        }
    } catch (const std::exception& failure) {
        // Out of descriptors, most likely: a half-made start is dropped, and the whole is tried
        // again later, as nothing else would try it.
        CloseChannels();
        connectLog->Write(failure.what(), {}, ConnectSource);
        ScheduleReconnect();
    }
}

std::shared_ptr<VyrReceive::ConnectionState> VyrReceive::BeginConnect(
    VyrFrameType kind, std::shared_ptr<const VyrAddress::IPAddressList> addresses, int32_t port)
{
    auto state = std::make_shared<ConnectionState>(kind, std::move(addresses), port);
    ConnectNext(state);
    // Asio reports every connect through the pool, never before async_connect returns, so an
    // attempt never completes at once here and its slot is always the caller's to set.
    return state;
}

void VyrReceive::ConnectNext(const std::shared_ptr<ConnectionState>& state)
{
    const asio::ip::address& ip = (*state->Addresses)[state->NextAddress++];
    asio::ip::tcp::socket& socket = state->Socket;
    if (socket.is_open()) {
        asio::error_code ignored;
        socket.close(ignored);
    }
    VyrNoInherit::Open(socket, asio::ip::tcp::v6());
    socket.set_option(asio::ip::v6_only(false));
    socket.async_connect(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(state->Port)),
                         [self = Self(), state](const asio::error_code& error) { self->Connect_Completed(state, error); });
}

void VyrReceive::Connect_Completed(const std::shared_ptr<ConnectionState>& state, const asio::error_code& error)
{
    // The socket is touched under connectLock only: CloseChannels closes it from other threads.
    std::scoped_lock lock(connectLock);
    if (!error || state->Cancelled || state->NextAddress >= state->Addresses->size()) {
        ConnectionCompleted(state, error);
        return;
    }
    try {
        ConnectNext(state);
    } catch (const std::system_error& failure) {
        ConnectionCompleted(state, failure.code());
    }
}

void VyrReceive::ConnectionCompleted(const std::shared_ptr<ConnectionState>& state, const asio::error_code& error)
{
    std::scoped_lock lock(connectLock);
    // A cancelled attempt ends quietly: whoever cancelled it (a newer switch, the release) has
    // started what comes next, and its socket was closed then.
    if (state->Cancelled) return;
    try {
        if (error) throw std::system_error(error);
        {
            // Before the handshake, whose connection may be lost before it returns.
            std::scoped_lock reconnect(reconnectLock);
            connectedAt = Clock::now();
        }
        Handshake(*state);
        connectLog->Write("Connected." + std::string(KindName(state->FrameType)) + ": " + VyrLogText::Outside(GetActualAddress()),
                          {}, ConnectSource);
        if (discoveryClient) discoveryClient->Connected();
    } catch (const std::exception& failure) {
        if (state->Socket.is_open()) {
            try {
                state->Socket.close();
            } catch (const std::exception& closing) {
                VyrLogging::Write(VyrFailure::Text(closing), ConnectSource);
            }
        }
        connectLog->Write(failure.what(), {}, ConnectSource);
    }
    std::shared_ptr<ConnectionState>& slot = PendingSlot(state->FrameType);
    if (slot == state) slot.reset();
    // The start of a connect returns while another of this receiver's attempts is in flight, so
    // the last attempt to end makes sure a receiver left short of a connection tries again.
    if (!pendingMain && !pendingAudio && !IsConnected()) ScheduleReconnect();
}

std::shared_ptr<VyrReceive::ConnectionState>& VyrReceive::PendingSlot(VyrFrameType kind)
{
    return kind == VyrFrameType::Audio ? pendingAudio : pendingMain;
}

void VyrReceive::Handshake(ConnectionState& state)
{
    const VyrFrameType kind = state.FrameType;
    const bool audio = kind == VyrFrameType::Audio;
    VyrTcpKeepAlive::Apply(state.Socket);
    const std::shared_ptr<VyrChannel> channel = VyrChannel::Create(
        std::move(state.Socket), kind, audio ? audioFrameReady : mainFrameReady, MetadataReadyEvent, false);
    channel->ShareRepeatedLog(connectLog);
    // A discovery server's documents are never dropped: the server waits while the client is busy.
    if (discoveryClient) channel->KeepEveryText();
    if (audio) {
        audioChannel.Store(channel);
        audioChannelToken = AttachChannelChanged(*channel);
    } else {
        mainChannel.Store(channel);
        mainChannelToken = AttachChannelChanged(*channel);
    }
    channel->StartReceive();

    // The handshake's texts go out in one send.
    VyrMetadataBatch texts;
    switch (kind) {
    case VyrFrameType::Video:
        Add(texts, VyrControlTexts::SubscribeMetadata);
        if (HasFlag(flags, VyrReceiveFlags::Preview)) Add(texts, VyrControlTexts::PreviewOn);
        Add(texts, VyrControlTexts::SubscribeVideo);
        Add(texts, SuggestedQualityText());
        texts.Add(*VyrMetadata::FromTally(ownTally));
        break;
    case VyrFrameType::Audio:
        if (!HasFlag(frameTypes.load(), VyrFrameType::Video)) Add(texts, VyrControlTexts::SubscribeMetadata);
        Add(texts, VyrControlTexts::SubscribeAudio);
        break;
    default:
        Add(texts, VyrControlTexts::SubscribeMetadata);
        break;
    }
    texts.SendTo(*channel);
}

bool VyrReceive::IsConnected()
{
    const VyrFrameType types = frameTypes.load();
    if ((HasFlag(types, VyrFrameType::Video) || types == VyrFrameType::Metadata) && !IsConnected(mainChannel.Load()))
        return false;
    if (HasFlag(types, VyrFrameType::Audio) && !IsConnected(audioChannel.Load())) return false;
    return true;
}

bool VyrReceive::IsConnected(const std::shared_ptr<VyrChannel>& channel)
{
    if (!channel) return false;
    const std::shared_ptr<VyrTcpSocket> socket = channel->Socket();
    return socket && socket->IsConnected();
}

void VyrReceive::CloseChannels()
{
    std::scoped_lock lock(connectLock);
    if (const std::shared_ptr<VyrChannel> channel = mainChannel.Exchange(nullptr)) {
        DetachChannelChanged(*channel, mainChannelToken);
        channel->Dispose();
    }
    if (const std::shared_ptr<VyrChannel> channel = audioChannel.Exchange(nullptr)) {
        DetachChannelChanged(*channel, audioChannelToken);
        channel->Dispose();
    }
    // Closed now, not when the connect completes: switches in quick succession would otherwise hold
    // a descriptor for every attempt they superseded.
    for (const std::shared_ptr<ConnectionState>& pending : {pendingAudio, pendingMain}) {
        if (!pending) continue;
        pending->Cancelled = true;
        asio::error_code ignored;
        pending->Socket.close(ignored);
    }
    pendingAudio.reset();
    pendingMain.reset();
}

std::shared_ptr<VyrReceive::ConnectionState> VyrReceive::PendingMain()
{
    std::scoped_lock lock(connectLock);
    return pendingMain;
}

std::shared_ptr<VyrReceive::ConnectionState> VyrReceive::PendingAudio()
{
    std::scoped_lock lock(connectLock);
    return pendingAudio;
}

std::shared_ptr<VyrRedirect> VyrReceive::SideChannel() const { return Redirect.Load(); }

void VyrReceive::OnRedirectChanged(VyrChannel& channel)
{
    try {
        if (Disposing.load()) return;
        const std::optional<std::string> n = channel.Redirect();
        if (n && *n == address) return;
        if (RedirectMonitor.load()) {
            RedirectChanged.Raise(*this, VyrRedirectChangedEventArgs{n});
            return;
        }
        std::unique_lock lock(sideChannelLock);
        if (Redirect.Load()) {
            VyrLogging::Write("Skipping redirect to " + VyrLogText::Outside(n.value_or("")) + " due to existing side channel.", LogSource);
            return;
        }
        // A source that points nowhere greets every receiver with an empty redirect. Following it
        // would set up a side channel that watches nothing, and the side channel would then make
        // this receiver skip the real redirect that source sends once it has a target.
        if (!n || n->empty() || SameAddress(redirectedAddress.Load(), n)) return;
        redirectedAddress.Store(std::make_shared<const std::string>(*n));
        const auto side = std::make_shared<VyrRedirect>(Self());
        Redirect = side;
        // Let go before the reconnect: closing the other connection waits for its ReceiveLock,
        // whose holder may be waiting here for sideChannelLock.
        lock.unlock();
        VyrLogging::Write("First redirect of " + VyrLogText::Outside(address) + " to " + VyrLogText::Outside(*n), LogSource);
        // Reconnected here, without a hand-off to another pool thread, when connectLock is free;
        // this receive thread never waits for it, so a holder that is releasing this channel
        // goes on, and the reconnect then runs on the pool.
        if (std::unique_lock held(connectLock, std::try_to_lock); held)
            ReconnectAsync();
        else
            VyrThreadPool::Post([self = Self()] { self->ReconnectAsync(); });
        // The side channel starts watching on another thread while the receiver is on its way.
        VyrThreadPool::Post([side] { side->OnReceiveChanged(); });
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), LogSource);
    }
}

void VyrReceive::OnDisconnected(VyrChannel& channel)
{
    if (discoveryClient) discoveryClient->Disconnected();
    bool proven = false;
    {
        std::scoped_lock lock(reconnectLock);
        proven = channel.Greeted() && Clock::now() - connectedAt >= ProvenAfter;
    }
    ScheduleReconnect(proven);
}

void VyrReceive::ScheduleReconnect(bool afterProvenConnection)
{
    // The discovery-server client polls its receiver itself.
    if (!discovery) return;
    std::scoped_lock lock(reconnectLock);
    if (afterProvenConnection) reconnectDelay = FirstReconnectDelay;
    if (Disposing.load() || reconnectPending) return;
    reconnectPending = true;
    reconnectTimer.expires_after(reconnectDelay);
    reconnectDelay = std::min<Clock::duration>(reconnectDelay * 2, MaxReconnectDelay);
    reconnectTimer.async_wait([weak = std::weak_ptr<VyrReceive>(Self())](const asio::error_code& error) {
        if (error) return;
        if (const std::shared_ptr<VyrReceive> self = weak.lock()) self->ReconnectNow();
    });
}

void VyrReceive::ReconnectNow()
{
    {
        std::scoped_lock lock(reconnectLock);
        reconnectPending = false;
    }
    Reconnect(false);
}

void VyrReceive::OnRedirectConnection(const std::optional<std::string>& newAddress)
{
    if (Disposing.load()) return;
    if (SameAddress(redirectedAddress.Load(), newAddress)) return;
    redirectedAddress.Store(newAddress ? std::make_shared<const std::string>(*newAddress) : nullptr);
    VyrLogging::Write("Redirecting " + VyrLogText::Outside(address) + " to " + VyrLogText::Outside(newAddress.value_or("")), LogSource);
    // Redirects in quick succession share one reconnect, which goes where the last one points.
    if (redirectReconnectQueued.exchange(true)) return;
    VyrThreadPool::Post([self = Self()] {
        self->redirectReconnectQueued = false;
        self->ReconnectAsync();
    });
}

void VyrReceive::ReconnectAsync() { Reconnect(true); }

void VyrReceive::Reconnect(bool closeFirst)
{
    try {
        if (closeFirst) VyrLogging::Write("Reconnect: " + VyrLogText::Outside(GetActualAddress()), LogSource);
        std::scoped_lock lock(connectLock);
        if (Disposing.load()) return;
        if (closeFirst) CloseChannels();
        ConnectAgain();
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrReceive.Reconnect");
        ScheduleReconnect();
    }
}

void VyrReceive::ConnectAgain()
{
    // The one-second limit on lookups is for pollers; this lookup is due now.
    lastConnectAttempt = Clock::time_point::min();
    BeginConnect();
}

void VyrReceive::CheckConnection()
{
    // A monitor has no side channel of its own, so the walk ends after at most two receivers.
    std::shared_ptr<VyrReceive> current = Self();
    while (current && !current->Disposing.load()) {
        if (!current->IsConnected()) current->BeginConnect();
        const std::shared_ptr<VyrRedirect> side = current->SideChannel();
        current = side ? side->MonitorConnection() : nullptr;
    }
}

VyrReceive::Received VyrReceive::ReceiveInternal(VyrFrameType types)
{
    const std::shared_ptr<VyrChannel> main = mainChannel.Load();
    const std::shared_ptr<VyrChannel> audio = audioChannel.Load();
    const auto lend = [](VyrChannel& channel, std::unique_ptr<VyrFrame>& loan) -> VyrFrame* {
        if (loan) channel.ReturnFrame(std::move(loan));
        loan = channel.ReceiveFrame();
        return loan.get();
    };
    if (HasFlag(types, VyrFrameType::Video) && main) {
        if (VyrFrame* frame = lend(*main, loanedVideoFrame)) return Received{frame, nullptr};
    }
    if (HasFlag(types, VyrFrameType::Audio) && audio) {
        if (VyrFrame* frame = lend(*audio, loanedAudioFrame)) return Received{frame, nullptr};
    }
    if (HasFlag(types, VyrFrameType::Metadata)) {
        std::unique_ptr<VyrMetadata> item = main ? main->ReceiveMetadata() : nullptr;
        if (!item && audio) item = audio->ReceiveMetadata();
        if (item) return Received{nullptr, std::move(item)};
    }
    return {};
}

VyrReceive::Received VyrReceive::ReceiveInternal(VyrFrameType types, int32_t timeout)
{
    if (Disposing.load() || types == VyrFrameType::None) return {};
    CheckConnection();
    if (Received r = ReceiveInternal(types)) return r;

    const EventSet* set = WaitSetFor(types);
    std::array<VyrAutoResetEvent*, 3> events{};
    const size_t count = set ? set->size() : 0;
    for (size_t i = 0; i < count; ++i) events[i] = (*set)[i].get();
    for (int wait = 0; wait < MaxWaits; ++wait) {
        const bool timedOut =
            count == 0 ||
            !VyrAutoResetEvent::WaitAny(std::span(events.data(), count), std::chrono::milliseconds(timeout));
        if (Received r = ReceiveInternal(types)) return r;
        if (timedOut || Disposing.load()) return {};
    }
    return {};
}

int32_t VyrReceive::SendMetadata(const VyrMetadata& m)
{
    std::shared_ptr<VyrChannel> channel = mainChannel.Load();
    if (!channel) channel = audioChannel.Load();
    if (!channel) return 0;
    return channel->Send(m);
}

std::string VyrReceive::SuggestedQualityText() const
{
    std::string text(VyrControlTexts::QualityRequest);
    if (suggestedQuality != VyrQuality::Default) {
        constexpr std::string_view word = "Default";
        text.replace(text.find(word), word.size(), QualityName(suggestedQuality));
    }
    return text;
}

VyrTally VyrReceive::GetTallyInternal()
{
    std::shared_ptr<VyrChannel> channel = mainChannel.Load();
    if (!channel) channel = audioChannel.Load();
    return channel ? channel->Tally() : VyrTally{};
}

void VyrReceive::DisposeInternal()
{
    if (discovery) discovery->Unsubscribe(this);
    {
        std::scoped_lock lock(reconnectLock);
        reconnectTimer.cancel();
    }
    for (const auto& event : {mainFrameReady, audioFrameReady, MetadataReadyEvent, TallyChangedEvent})
        if (event) event->Set();
    { std::scoped_lock lock(FirstLock); }
    { std::scoped_lock lock(SecondLock); }
    { std::scoped_lock lock(MetadataLock); }
    {
        std::scoped_lock lock(connectLock);
        frameTypes = VyrFrameType::None;
        CloseChannels();
    }
    DestroyWaitHandles();
    if (const std::shared_ptr<VyrRedirect> side = Redirect.Exchange(nullptr)) side->Dispose();
    compressedBuffer.reset();
    if (loanedAudioFrame) loanedAudioFrame->Dispose();
    if (loanedVideoFrame) loanedVideoFrame->Dispose();
    loanedAudioFrame.reset();
    loanedVideoFrame.reset();
    connectLog->Flush();
    VyrSendReceiveBase::DisposeInternal();
}

} // namespace libvyrnet

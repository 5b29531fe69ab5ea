// test-labels: threaded
#include "ForkedChild.h"
#include "FrameBytes.h"
#include "FreshName.h"
#include "LogCapture.h"
#include "LoopbackPair.h"
#include "RawReceiver.h"
#include "VyrAddress.h"
#include "detail/VyrChannel.h"
#include "detail/VyrControlTexts.h"
#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryClient.h"
#include "VyrFrame.h"
#include "VyrMetadata.h"
#include "VyrReceive.h"
#include "VyrSend.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace libvyrnet;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using vyrtest::RawReceiver;
using vyrtest::WaitUntil;

// The system's text for a refused connection, which the log shows.
std::string RefusedText() { return asio::error_code(asio::error::connection_refused).message(); }

// A source the test plays by hand: a loopback listener known to the registry under a full name of
// its own (as a discovered source), whose connections the test accepts and drives.
class RawSource {
public:
    explicit RawSource(const char* stem, int backlog = 5, asio::ip::address ip = asio::ip::address_v4::loopback(),
                       bool listed = true)
        : FullName("RECEIVETEST (" + vyrtest::FreshName(stem) + ")")
        , Acceptor(Context)
    {
        const asio::ip::tcp::endpoint endpoint(ip, 0);
        Acceptor.open(endpoint.protocol());
        if (ip.is_v6()) Acceptor.set_option(asio::ip::v6_only(true));
        Acceptor.bind(endpoint);
        Acceptor.listen(backlog);
        Port = Acceptor.local_endpoint().port();
        if (listed) List({ip});
    }
    ~RawSource() { VyrDiscovery::GetInstance()->RemoveDiscoveredEntry(FullName); }
    RawSource(const RawSource&) = delete;
    RawSource& operator=(const RawSource&) = delete;

    // Enters the source, or changes its addresses; a change tells the registry's subscribers.
    void List(const std::vector<asio::ip::address>& ips)
    {
        VyrDiscovery::GetInstance()->UpdateDiscoveredEntry(FullName, Port, ips);
    }

    std::unique_ptr<RawReceiver> Accept(std::chrono::milliseconds timeout = 10s)
    {
        if (!vyrtest::WaitReadable(Acceptor, Clock::now() + timeout)) return nullptr;
        return std::make_unique<RawReceiver>(Acceptor);
    }

    // Accepts one connection and checks that the receiver sent exactly these texts first.
    std::unique_ptr<RawReceiver> ExpectHandshake(const std::vector<std::string_view>& texts)
    {
        std::unique_ptr<RawReceiver> peer = Accept();
        if (!peer) {
            ADD_FAILURE() << "no connection to " << FullName;
            return nullptr;
        }
        for (std::string_view text : texts) EXPECT_EQ(peer->ReadText(), std::string(text));
        return peer;
    }

    std::string Url() const { return "vyr://127.0.0.1:" + std::to_string(Port); }

    const std::string FullName;
    asio::io_context Context;
    asio::ip::tcp::acceptor Acceptor;
    uint16_t Port = 0;
};

std::shared_ptr<VyrReceive> MakeReceiver(const std::string& address, VyrFrameType types,
                                         VyrReceiveFlags flags = VyrReceiveFlags::None)
{
    return VyrReceive::Create(address, types, VyrPreferredVideoFormat{}, flags);
}

// Releases the receiver and checks that nothing keeps it alive afterwards (no completion or work
// item left holding it).
void ReleaseAndExpectGone(std::shared_ptr<VyrReceive>& receiver)
{
    std::weak_ptr<VyrReceive> watch = receiver;
    receiver->Dispose();
    receiver.reset();
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
}

const std::string_view SubscribeMetadata = VyrControlTexts::SubscribeMetadata;
const std::string_view SubscribeVideo = VyrControlTexts::SubscribeVideo;
const std::string_view SubscribeAudio = VyrControlTexts::SubscribeAudio;
const std::string_view Quality = VyrControlTexts::QualityRequest;
const std::string_view NoTally = VyrControlTexts::TallyNone;

} // namespace

TEST(VyrReceive, AMetadataReceiverConnectsByFullNameAndSubscribesToMetadataAlone)
{
    vyrtest::LogCapture log;
    RawSource source("Plain");
    auto receiver = MakeReceiver(source.FullName, VyrFrameType::Metadata);

    auto peer = source.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(peer);
    EXPECT_TRUE(log.WaitForLine("VyrReceive.Connect", "Connected.Metadata: " + source.FullName));
    EXPECT_TRUE(receiver->IsConnected());
    EXPECT_EQ(receiver->PendingMain(), nullptr);
    EXPECT_EQ(log.CountLines("VyrReceive.BeginConnect",
                             "ConnectingMetadata: " + source.FullName + ":" + std::to_string(source.Port)),
              1);
    EXPECT_EQ(source.Accept(300ms), nullptr) << "a metadata receiver opens one connection";
    ReleaseAndExpectGone(receiver);
    EXPECT_TRUE(peer->SeesClose());
}

TEST(VyrReceive, AUrlNamesHostAndPortAndTheLogShowsTheAddressMadeFromIt)
{
    vyrtest::LogCapture log;
    RawSource source("Url", 5, asio::ip::address_v4::loopback(), false);
    auto receiver = MakeReceiver(source.Url(), VyrFrameType::Metadata);

    ASSERT_TRUE(source.ExpectHandshake({SubscribeMetadata}));
    const std::string port = std::to_string(source.Port);
    EXPECT_TRUE(log.WaitForLine("VyrReceive.BeginConnect", "ConnectingMetadata: 127.0.0.1 (" + port + "):" + port));
    EXPECT_TRUE(log.WaitForLine("VyrReceive.Connect", "Connected.Metadata: " + source.Url()));
    ReleaseAndExpectGone(receiver);
}

TEST(VyrReceive, EachKindOfReceiverSendsItsHandshakeOnEachConnection)
{
    struct Case {
        const char* Name;
        VyrFrameType Types;
        VyrReceiveFlags Flags;
        // The texts of each connection; connections are told apart by their first text.
        std::vector<std::vector<std::string_view>> Connections;
    };
    const std::string_view preview = VyrControlTexts::PreviewOn;
    const std::vector<Case> cases = {
        {"video", VyrFrameType::Video, VyrReceiveFlags::None,
         {{SubscribeMetadata, SubscribeVideo, Quality, NoTally}}},
        {"video preview", VyrFrameType::Video, VyrReceiveFlags::Preview,
         {{SubscribeMetadata, preview, SubscribeVideo, Quality, NoTally}}},
        {"audio", VyrFrameType::Audio, VyrReceiveFlags::None, {{SubscribeMetadata, SubscribeAudio}}},
        {"video and audio", VyrFrameType::Video | VyrFrameType::Audio, VyrReceiveFlags::None,
         {{SubscribeMetadata, SubscribeVideo, Quality, NoTally}, {SubscribeAudio}}},
        {"all three", VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata, VyrReceiveFlags::None,
         {{SubscribeMetadata, SubscribeVideo, Quality, NoTally}, {SubscribeAudio}}},
        {"audio and metadata", VyrFrameType::Audio | VyrFrameType::Metadata, VyrReceiveFlags::None,
         {{SubscribeMetadata, SubscribeAudio}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawSource source("Kinds");
        auto receiver = MakeReceiver(source.FullName, c.Types, c.Flags);
        std::vector<std::unique_ptr<RawReceiver>> peers;
        std::vector<std::vector<std::string>> seen;
        for (size_t i = 0; i < c.Connections.size(); ++i) {
            peers.push_back(source.Accept());
            ASSERT_TRUE(peers.back());
        }
        for (const auto& peer : peers) {
            std::optional<std::string> first = peer->ReadText();
            ASSERT_TRUE(first);
            const auto expected = std::find_if(c.Connections.begin(), c.Connections.end(),
                                               [&](const auto& texts) { return texts.front() == *first; });
            ASSERT_NE(expected, c.Connections.end()) << *first;
            for (size_t i = 1; i < expected->size(); ++i) EXPECT_EQ(peer->ReadText(), std::string((*expected)[i]));
        }
        EXPECT_EQ(source.Accept(200ms), nullptr);
        EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
        ReleaseAndExpectGone(receiver);
        for (const auto& peer : peers) {
            EXPECT_EQ(peer->ReadText(), std::nullopt) << "nothing follows the handshake";
            EXPECT_TRUE(peer->SeesClose());
        }
    }
}

TEST(VyrReceive, TheAddressListIsTriedInOrderUntilOneAccepts)
{
    vyrtest::LogCapture log;
    // Only ::1 listens on the port; 127.0.0.1 comes first in the list and refuses.
    RawSource source("Order", 5, asio::ip::address_v6::loopback(), false);
    source.List({asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()});
    auto receiver = MakeReceiver(source.FullName, VyrFrameType::Metadata);
    auto peer = source.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(peer);
    EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
    EXPECT_TRUE(peer->Socket.remote_endpoint().address().is_v6());
    ReleaseAndExpectGone(receiver);

    // Both listening: the first address wins.
    RawSource first("First", 5, asio::ip::address_v4::loopback(), false);
    asio::ip::tcp::acceptor second(first.Context, asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), first.Port));
    first.List({asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()});
    receiver = MakeReceiver(first.FullName, VyrFrameType::Metadata);
    ASSERT_TRUE(first.ExpectHandshake({SubscribeMetadata}));
    ReleaseAndExpectGone(receiver);
}

TEST(VyrReceive, AConnectThatFailsOnEveryAddressIsLoggedOnceThenSummedUp)
{
    vyrtest::LogCapture log;
    RawSource source("Refused", 5, asio::ip::address_v4::loopback(), false);
    source.Acceptor.close();
    source.List({asio::ip::address_v4::loopback()});
    auto receiver = MakeReceiver(source.FullName, VyrFrameType::Metadata);
    EXPECT_TRUE(log.WaitForLine("VyrReceive.Connect", RefusedText()));
    EXPECT_TRUE(WaitUntil([&] { return receiver->PendingMain() == nullptr; }));
    EXPECT_FALSE(receiver->IsConnected());

    // The back-off tries about seven times in this while; each try's lines are counted, not written.
    std::this_thread::sleep_for(2500ms);
    ReleaseAndExpectGone(receiver);
    ASSERT_TRUE(log.Flush());
    const std::string connecting = "ConnectingMetadata: " + source.FullName + ":" + std::to_string(source.Port);
    EXPECT_EQ(log.CountLines("VyrReceive.BeginConnect", connecting), 1) << log.Text();
    EXPECT_EQ(log.CountLines("VyrReceive.Connect", RefusedText()), 1) << log.Text();
    const std::string text = log.Text();
    for (const std::string& event : {connecting, RefusedText()}) {
        const size_t at = text.find(event + " repeated ");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_GE(std::stoi(text.substr(at + event.size() + 10)), 3) << text;
    }
}

TEST(VyrReceive, AReceiverForAnUnknownSourceConnectsWhenTheRegistryReportsIt)
{
    RawSource source("Later", 5, asio::ip::address_v4::loopback(), false);
    auto receiver = MakeReceiver(source.FullName, VyrFrameType::Metadata);
    EXPECT_EQ(source.Accept(200ms), nullptr);
    EXPECT_FALSE(receiver->IsConnected());

    // A new entry raises no notice; the change of its addresses does.
    VyrDiscovery::GetInstance()->UpdateDiscoveredEntry(source.FullName, source.Port, std::nullopt);
    EXPECT_EQ(source.Accept(200ms), nullptr);
    source.List({asio::ip::address_v4::loopback()});
    auto peer = source.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(peer);
    EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
    ReleaseAndExpectGone(receiver);
}

TEST(VyrReceive, LookupsAreAtMostOnePerSecond)
{
    // The check needs the second call within a second of the first; on a machine too slow for
    // that the round is repeated.
    for (int round = 0; round < 5; ++round) {
        RawSource source("Limit", 5, asio::ip::address_v4::loopback(), false);
        const auto start = Clock::now();
        auto receiver = MakeReceiver(source.FullName, VyrFrameType::Metadata);
        // The first lookup happened before this.
        const auto created = Clock::now();
        // Known from now on, without a notice: only a lookup finds it.
        source.List({asio::ip::address_v4::loopback()});
        receiver->BeginConnect();
        const bool inTime = Clock::now() - start < 900ms;
        const bool connectedEarly = source.Accept(0ms) != nullptr || receiver->PendingMain() != nullptr;
        if (!inTime) {
            ReleaseAndExpectGone(receiver);
            continue;
        }
        EXPECT_FALSE(connectedEarly);
        std::this_thread::sleep_until(created + 1100ms);
        receiver->BeginConnect();
        ASSERT_TRUE(source.ExpectHandshake({SubscribeMetadata}));
        ReleaseAndExpectGone(receiver);
        return;
    }
    GTEST_SKIP() << "the machine never made two calls within a second";
}

TEST(VyrReceive, APeerThatAcceptsAndClosesIsTriedAgainLessAndLessOftenUntilAConnectionProvesItself)
{
    vyrtest::LogCapture log;
    RawSource source("AcceptClose", 50);
    auto receiver = MakeReceiver(source.FullName, VyrFrameType::Metadata);
    // Each connect is accepted and closed at once: the back-off keeps doubling (20 ms, 40 ms, ...).
    std::vector<Clock::time_point> accepted;
    while (accepted.size() < 7) {
        ASSERT_TRUE(source.Accept(5s));
        accepted.push_back(Clock::now());
    }
    EXPECT_GE(accepted[6] - accepted[5], 300ms);
    // Each lost connection is the same event of the one receiver.
    ASSERT_TRUE(log.Flush());
    const std::string text = log.Text();
    size_t closings = 0;
    for (size_t at = text.find("[VyrChannel.Receive],SocketClosing: "); at != std::string::npos;
         at = text.find("[VyrChannel.Receive],SocketClosing: ", at + 1))
        ++closings;
    EXPECT_EQ(closings, 1u) << text;

    // A connection that is greeted and stays up proves itself: its loss is followed at once.
    auto peer = source.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(peer);
    peer->WriteText(NoTally);
    std::this_thread::sleep_for(3500ms);
    peer.reset();
    const auto lost = Clock::now();
    ASSERT_TRUE(source.Accept(5s));
    EXPECT_LT(Clock::now() - lost, 700ms);
    ReleaseAndExpectGone(receiver);
}

TEST(VyrReceive, AnEmptyAddressNeverConnects)
{
    auto receiver = MakeReceiver("", VyrFrameType::Metadata);
    receiver->CheckConnection();
    EXPECT_FALSE(receiver->IsConnected());
    EXPECT_EQ(receiver->PendingMain(), nullptr);
    EXPECT_EQ(receiver->GetActualAddress(), "");
    ReleaseAndExpectGone(receiver);
}

// A discovery server may list any 32-bit port: one beyond the TCP range must not wrap around to
// another service's port (here the source's own).
TEST(VyrReceive, APortOutsideTheTcpRangeIsNeverConnected)
{
    RawSource source("OutOfRange", 5, asio::ip::address_v4::loopback(), false);
    VyrDiscovery::GetInstance()->UpdateDiscoveredEntry(source.FullName, source.Port + 65536,
                                                       std::vector<asio::ip::address>{asio::ip::address_v4::loopback()});
    auto receiver = MakeReceiver(source.FullName, VyrFrameType::Metadata);
    EXPECT_EQ(receiver->PendingMain(), nullptr);
    EXPECT_FALSE(source.Accept(1s));
    EXPECT_FALSE(receiver->IsConnected());
    ReleaseAndExpectGone(receiver);
}

TEST(VyrReceive, ADiscoveryServerUrlWithoutAPortConnectsToTheServerPort)
{
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    asio::error_code error;
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 6399), error);
    if (error) GTEST_SKIP() << "port 6399 is taken on this machine";
    acceptor.listen();
    auto receiver = VyrReceive::Create("vyr://127.0.0.1", nullptr);
    ASSERT_TRUE(vyrtest::WaitReadable(acceptor, Clock::now() + 10s));
    RawReceiver peer(acceptor);
    EXPECT_EQ(peer.ReadText(), std::string(SubscribeMetadata));
    EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
    ReleaseAndExpectGone(receiver);
}

// A listener whose accept queue is full: a connect to it stays in flight until the test accepts
// the connection that fills the queue.
class StalledSource : public RawSource {
public:
    explicit StalledSource(const char* stem) : RawSource(stem, 0), Filler(Context)
    {
        Filler.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), Port));
    }
    asio::ip::tcp::socket Filler;
};

// A switch that supersedes an attempt in flight closes its socket then, not when the connect
// completes, and that attempt ends quietly, its slot left to the newer attempt.
TEST(VyrReceive, ACancelledAttemptClosesItsSocketAtOnceAndLeavesTheNewerAttemptsSlot)
{
    vyrtest::LogCapture log;
    StalledSource old("Old");
    StalledSource newer("Newer");
    auto receiver = MakeReceiver(old.FullName, VyrFrameType::Metadata);
    const auto attempt = receiver->PendingMain();
    ASSERT_NE(attempt, nullptr);
    receiver->CloseChannels();
    EXPECT_TRUE(attempt->Cancelled);
    EXPECT_FALSE(attempt->Socket.is_open());
    EXPECT_EQ(receiver->PendingMain(), nullptr);
    receiver->BeginConnect(VyrDiscovery::GetInstance()->FindByFullName(newer.FullName));
    const auto current = receiver->PendingMain();
    ASSERT_NE(current, nullptr);

    // The old listener's queue frees up: whatever of the old attempt reached it is closed already.
    ASSERT_TRUE(old.Accept());
    if (auto late = old.Accept(300ms)) {
        EXPECT_EQ(late->ReadText(), std::nullopt);
        EXPECT_TRUE(late->SeesClose());
    }
    ASSERT_TRUE(newer.Accept());
    auto peer = newer.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(peer);
    EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
    EXPECT_EQ(receiver->PendingMain(), nullptr);
    EXPECT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrReceive.Connect", asio::error_code(asio::error::operation_aborted).message()), 0);
    ReleaseAndExpectGone(receiver);
}

#ifndef _WIN32
// Out of descriptors, a reconnect cannot open its sockets: the receiver keeps trying by itself
// (nobody polls it here) and is connected again soon after descriptors are free.
TEST(VyrReceive, AReconnectThatCannotOpenASocketTriesAgainUntilItCan)
{
    const int status = vyrtest::RunInForkedChild([] {
        vyrtest::LogCapture log;
        RawSource source("NoDescriptors");
        auto receiver = MakeReceiver(source.Url(), VyrFrameType::Video | VyrFrameType::Audio);
        std::vector<std::unique_ptr<RawReceiver>> peers;
        for (int i = 0; i < 2; ++i) peers.push_back(source.Accept());
        EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
        receiver->CloseChannels();

        // The sanitizers' type check needs a descriptor the first time it meets a type: the
        // failure's type is met here, while there are descriptors.
        const std::system_error seen(std::error_code(EMFILE, std::generic_category()), "open");
        const std::exception& failure = seen;
        EXPECT_NE(std::string(failure.what()), "");
        // The lowest free descriptor becomes the limit: no new one can be opened.
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &none);
        receiver->ReconnectAsync();
        const bool stillOut = !receiver->IsConnected() && !receiver->PendingMain() && !receiver->PendingAudio();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_TRUE(stillOut);

        for (int i = 0; i < 2; ++i) EXPECT_TRUE(source.Accept(5s)) << "connection " << i;
        EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }, 5s));
        EXPECT_TRUE(log.WaitForText(asio::error_code(asio::error::no_descriptors).message()));
        ReleaseAndExpectGone(receiver);
        return 0;
    });
    EXPECT_EQ(status, 0);
}
#endif

TEST(VyrReceive, ReleaseWithAnAttemptInFlightLeavesNothingBehind)
{
    StalledSource source("ReleaseInFlight");
    auto receiver = MakeReceiver(source.FullName, VyrFrameType::Video | VyrFrameType::Audio);
    const auto main = receiver->PendingMain();
    const auto audio = receiver->PendingAudio();
    ASSERT_NE(main, nullptr);
    ASSERT_NE(audio, nullptr);
    std::weak_ptr<VyrReceive> watch = receiver;
    receiver->Dispose();
    receiver.reset();
    EXPECT_FALSE(main->Socket.is_open());
    EXPECT_FALSE(audio->Socket.is_open());

    // Whatever of the attempts reached the source's queue is closed already.
    ASSERT_TRUE(source.Accept());
    while (auto peer = source.Accept(300ms)) {
        EXPECT_EQ(peer->ReadText(), std::nullopt);
        EXPECT_TRUE(peer->SeesClose());
    }
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
}

namespace {

// A metadata receiver connected to a raw source, with the source's end of the connection.
struct Connected {
    explicit Connected(VyrFrameType types = VyrFrameType::Metadata, const char* stem = "Connected")
        : Source(stem)
        , Receiver(MakeReceiver(Source.FullName, types))
    {
        Peer = Source.Accept();
        if (!Peer) return;
        if (HasFlag(types, VyrFrameType::Video)) {
            for (int i = 0; i < 4; ++i) Peer->ReadText();
        } else {
            Peer->ReadText();
        }
        WaitUntil([&] { return Receiver->IsConnected(); });
    }
    ~Connected()
    {
        if (Receiver) ReleaseAndExpectGone(Receiver);
    }

    RawSource Source;
    std::shared_ptr<VyrReceive> Receiver;
    std::unique_ptr<RawReceiver> Peer;
};

} // namespace

TEST(VyrReceive, ReceiveWithATimeOutReturnsItemsAsTheyComeAndNoneAfterTheWait)
{
    Connected c;
    ASSERT_TRUE(c.Peer);
    auto start = Clock::now();
    EXPECT_FALSE(c.Receiver->ReceiveInternal(VyrFrameType::Metadata, 400));
    EXPECT_GE(Clock::now() - start, 390ms);

    c.Peer->WriteText("<First />");
    c.Peer->WriteText("<Second />");
    auto first = c.Receiver->ReceiveInternal(VyrFrameType::Metadata, 5000);
    ASSERT_TRUE(first.Metadata);
    EXPECT_EQ(first.Metadata->XML, "<First />");
    auto second = c.Receiver->ReceiveInternal(VyrFrameType::Metadata, 5000);
    ASSERT_TRUE(second.Metadata);
    EXPECT_EQ(second.Metadata->XML, "<Second />");
    EXPECT_EQ(second.Frame, nullptr);

    // Types without a wait set never wait.
    start = Clock::now();
    EXPECT_FALSE(c.Receiver->ReceiveInternal(VyrFrameType::Video | VyrFrameType::Metadata, 5000));
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_FALSE(c.Receiver->ReceiveInternal(VyrFrameType::None, 5000));
}

TEST(VyrReceive, ReleaseWakesAReceiveThatWaits)
{
    Connected c;
    ASSERT_TRUE(c.Peer);
    auto waiting = std::async(std::launch::async, [&] { return c.Receiver->ReceiveInternal(VyrFrameType::Metadata, 60000); });
    std::this_thread::sleep_for(100ms);
    std::weak_ptr<VyrReceive> watch = c.Receiver;
    c.Receiver->Dispose();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    c.Receiver.reset();
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
    EXPECT_TRUE(c.Peer->SeesClose());
}

TEST(VyrReceive, VideoFramesAreLentAndComeBackToThePoolOnTheNextReceive)
{
    Connected c(VyrFrameType::Video);
    ASSERT_TRUE(c.Peer);
    // Far more frames than the connection's pool holds, one at a time: each arrives only if the
    // frame lent before it went back to the pool.
    for (int tag = 1; tag <= 12; ++tag) {
        asio::write(c.Peer->Socket, asio::buffer(vyrtest::VideoFrame(tag, 100)));
        auto got = c.Receiver->ReceiveInternal(VyrFrameType::Video, 5000);
        ASSERT_TRUE(got.Frame) << "frame " << tag;
        EXPECT_EQ(got.Frame->Timestamp(), tag);
    }
    // Video goes before metadata, one item per call.
    c.Peer->WriteText("<Text />");
    asio::write(c.Peer->Socket, asio::buffer(vyrtest::VideoFrame(13, 100)));
    auto all = VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata;
    ASSERT_TRUE(WaitUntil([&] { return c.Receiver->MainChannel()->ReadyFrameCount() == 1; }));
    auto video = c.Receiver->ReceiveInternal(all);
    ASSERT_TRUE(video.Frame);
    EXPECT_EQ(video.Frame->Timestamp(), 13);
    auto text = c.Receiver->ReceiveInternal(all);
    ASSERT_TRUE(text.Metadata);
    EXPECT_EQ(text.Metadata->XML, "<Text />");
}

TEST(VyrReceive, SendMetadataAndTallyUseTheMainConnection)
{
    auto lone = MakeReceiver("", VyrFrameType::Metadata);
    EXPECT_EQ(lone->SendMetadata(VyrMetadata("<Nobody />")), 0);
    EXPECT_EQ(lone->GetTallyInternal(), VyrTally{});
    ReleaseAndExpectGone(lone);

    Connected c;
    ASSERT_TRUE(c.Peer);
    EXPECT_EQ(c.Receiver->SendMetadata(VyrMetadata("<Hello />")), 16 + 9);
    EXPECT_EQ(c.Peer->ReadText(), "<Hello />");

    c.Peer->WriteText(VyrControlTexts::TallyPreview);
    EXPECT_TRUE(WaitUntil([&] { return c.Receiver->CachedTally() == (VyrTally{1, 0}); }));
    EXPECT_EQ(c.Receiver->GetTallyInternal(), (VyrTally{1, 0}));
}

TEST(VyrReceive, ALostConnectionIsReopenedByAPoll)
{
    Connected c;
    ASSERT_TRUE(c.Peer);
    c.Peer.reset();
    ASSERT_TRUE(WaitUntil([&] { return !c.Receiver->IsConnected(); }));
    // The first lookup was at construction; a poll a second later reconnects.
    ASSERT_TRUE(WaitUntil([&] {
        c.Receiver->ReceiveInternal(VyrFrameType::Metadata, 50);
        return c.Receiver->PendingMain() != nullptr || c.Receiver->IsConnected();
    }));
    c.Peer = c.Source.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(c.Peer);
    EXPECT_TRUE(WaitUntil([&] { return c.Receiver->IsConnected(); }));
}

TEST(VyrReceive, AMonitorReportsEachRedirectButItsOwnAddress)
{
    std::mutex lock;
    std::vector<std::optional<std::string>> reports;
    RawSource source("Monitored");
    auto receiver = VyrReceive::Create(source.FullName, VyrFrameType::Metadata, VyrPreferredVideoFormat{},
                                       VyrReceiveFlags::None, [&](VyrReceive& monitor) {
                                           monitor.RedirectMonitor = true;
                                           monitor.RedirectChanged.Add([&](VyrReceive&, const VyrRedirectChangedEventArgs& e) {
                                               std::scoped_lock guard(lock);
                                               reports.push_back(e.NewAddress);
                                           });
                                       });
    auto peer = source.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(peer);
    peer->WriteText(R"(<VyrRedirect NewAddress="" />)");
    peer->WriteText(R"(<VyrRedirect NewAddress=")" + source.FullName + R"(" />)");
    peer->WriteText(R"x(<VyrRedirect NewAddress="ELSEWHERE (B)" />)x");
    peer->WriteText(R"(<VyrRedirect />)");
    ASSERT_TRUE(WaitUntil([&] {
        std::scoped_lock guard(lock);
        return reports.size() == 3;
    }));
    {
        std::scoped_lock guard(lock);
        EXPECT_EQ(reports, (std::vector<std::optional<std::string>>{"", "ELSEWHERE (B)", std::nullopt}));
    }
    EXPECT_EQ(receiver->GetRedirectedAddress(), std::nullopt);
    ReleaseAndExpectGone(receiver);
}

TEST(VyrReceive, TheDiscoveryServerReceiverTellsItsClientOfEachConnectAndLoss)
{
    vyrtest::LogCapture log;
    RawSource server("Server", 5, asio::ip::address_v4::loopback(), false);
    auto registry = std::make_shared<VyrDiscovery>();
    auto client = std::make_shared<VyrDiscoveryClient>(server.Url(), registry.get());
    auto peer = server.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(peer);
    EXPECT_TRUE(log.WaitForLine("VyrDiscoveryClient", "Connected to server"));
    peer.reset();
    EXPECT_TRUE(log.WaitForLine("VyrDiscoveryClient", "Disconnected from server"));
    client->Dispose();
    registry->Dispose();
}

TEST(VyrReceive, AReceiverAndASenderExchangeMetadataAndTally)
{
    auto sender = VyrSend::Create(vyrtest::FreshName("Sender"), VyrQuality::Default);
    // Outside the private network namespace the sender is in no registry: its URL finds it.
    auto receiver = MakeReceiver("vyr://127.0.0.1:" + std::to_string(sender->Address()->Port.load()),
                                 VyrFrameType::Metadata);
    ASSERT_TRUE(WaitUntil([&] {
        const auto connections = sender->Channels();
        return receiver->IsConnected() && connections && connections->size() == 1 &&
               connections->front().Channel->IsMetadata();
    }));
    EXPECT_GT(sender->SendMetadata(VyrMetadata("<FromSender />")), 0);
    const auto got = receiver->ReceiveInternal(VyrFrameType::Metadata, 5000);
    ASSERT_TRUE(got.Metadata);
    EXPECT_EQ(got.Metadata->XML, "<FromSender />");

    // The sender answers a tally report with the combined tally of its receivers.
    EXPECT_GT(receiver->SendMetadata(VyrMetadata(std::string(VyrControlTexts::TallyProgram))), 0);
    EXPECT_TRUE(WaitUntil([&] { return receiver->CachedTally() == (VyrTally{0, 1}); }));

    ReleaseAndExpectGone(receiver);
    EXPECT_TRUE(WaitUntil([&] {
        const auto connections = sender->Channels();
        return connections && connections->empty();
    }));
    sender->Dispose();
}

namespace {

std::string RedirectTo(const std::string& target) { return "<VyrRedirect NewAddress=\"" + target + "\" />"; }

} // namespace

TEST(VyrReceive, TheFirstRedirectIsFollowedAndLaterOnesComeThroughTheSideChannel)
{
    vyrtest::LogCapture log;
    RawSource a("A");
    RawSource b("B");
    RawSource c("C");
    auto receiver = MakeReceiver(a.FullName, VyrFrameType::Metadata);
    auto toA = a.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(toA);
    ASSERT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));

    // A source that points nowhere greets with an empty redirect: the receiver stays where it is
    // and remains free to follow the redirect that comes once the source has a target.
    toA->WriteText(RedirectTo(""));
    toA->WriteText(RedirectTo(a.FullName));
    EXPECT_FALSE(toA->SeesClose(300ms));
    EXPECT_EQ(receiver->GetRedirectedAddress(), std::nullopt);

    toA->WriteText(RedirectTo(b.FullName));
    EXPECT_TRUE(log.WaitForLine("VyrReceive", "First redirect of " + a.FullName + " to " + b.FullName));
    auto monitorOfA = a.ExpectHandshake({SubscribeMetadata});
    auto toB = b.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(monitorOfA);
    ASSERT_TRUE(toB);
    EXPECT_TRUE(toA->SeesClose());
    EXPECT_TRUE(log.WaitForLine("VyrReceive.Connect", "Connected.Metadata: " + b.FullName));
    EXPECT_EQ(receiver->GetActualAddress(), b.FullName);

    // Redirects on the receiver's own connection are skipped from now on.
    toB->WriteText(RedirectTo(c.FullName));
    EXPECT_TRUE(log.WaitForLine("VyrReceive", "Skipping redirect to " + c.FullName + " due to existing side channel."));
    EXPECT_FALSE(toB->SeesClose(300ms));

    // A's later redirects reach it through the side channel, the empty one sending it back to A.
    monitorOfA->WriteText(RedirectTo(c.FullName));
    EXPECT_TRUE(log.WaitForLine("VyrReceive", "Redirecting " + a.FullName + " to " + c.FullName));
    auto toC = c.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(toC);
    EXPECT_TRUE(toB->SeesClose());

    monitorOfA->WriteText(RedirectTo(""));
    EXPECT_TRUE(log.WaitForLine("VyrReceive", "Redirecting " + a.FullName + " to "));
    toA = a.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(toA);
    EXPECT_TRUE(toC->SeesClose());
    EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
    EXPECT_EQ(receiver->GetActualAddress(), a.FullName);
    EXPECT_EQ(receiver->GetRedirectedAddress(), "");

    // And on to B again.
    monitorOfA->WriteText(RedirectTo(b.FullName));
    toB = b.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(toB);
    EXPECT_TRUE(toA->SeesClose());

    // Release closes the receiver's connection and the side channel's.
    ReleaseAndExpectGone(receiver);
    EXPECT_TRUE(toB->SeesClose());
    EXPECT_TRUE(monitorOfA->SeesClose());
}

// A source whose full name is longer than DNS-SD allows is listed under the cut of its name; a
// receiver given the whole text connects to it, listed before or after the receiver starts, and
// so does a receiver redirected to the whole text.
TEST(VyrReceive, AFullNameLongerThanDnsSdAllowsReachesTheSourceListedUnderItsCut)
{
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "\u0416";
    {
        RawSource later(thirty.c_str(), 5, asio::ip::address_v4::loopback(), false);
        ASSERT_GT(later.FullName.size(), VyrAddress::MaxFullNameBytes);
        auto receiver = MakeReceiver(later.FullName, VyrFrameType::Metadata);
        EXPECT_EQ(later.Accept(200ms), nullptr);
        later.List({asio::ip::address_v4::loopback()});
        ASSERT_TRUE(later.ExpectHandshake({SubscribeMetadata}));
        EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
        ReleaseAndExpectGone(receiver);
    }
    RawSource a("A");
    RawSource b(thirty.c_str());
    auto receiver = MakeReceiver(a.FullName, VyrFrameType::Metadata);
    auto toA = a.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(toA);
    ASSERT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
    toA->WriteText(RedirectTo(b.FullName));
    auto monitorOfA = a.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(monitorOfA);
    EXPECT_TRUE(b.ExpectHandshake({SubscribeMetadata}));
    ReleaseAndExpectGone(receiver);
}

// Both connections of a video and audio receiver read the redirect at the same moment: the one
// that follows it closes the other, whose thread meanwhile handles the same redirect.
TEST(VyrReceive, ARedirectReadOnBothConnectionsAtOnceIsFollowedOnce)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        RawSource a("BothA");
        RawSource b("BothB");
        auto receiver = MakeReceiver(a.FullName, VyrFrameType::Video | VyrFrameType::Audio);
        auto first = a.Accept();
        auto second = a.Accept();
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));

        first->WriteText(RedirectTo(b.FullName));
        second->WriteText(RedirectTo(b.FullName));
        EXPECT_TRUE(b.Accept());
        EXPECT_TRUE(b.Accept());
        EXPECT_TRUE(first->SeesClose());
        EXPECT_TRUE(second->SeesClose());
        EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));
        EXPECT_EQ(receiver->GetActualAddress(), b.FullName);
        ReleaseAndExpectGone(receiver);
    }
}

TEST(VyrReceive, APollReconnectsTheSideChannelsMonitorToo)
{
    RawSource a("PolledA");
    RawSource b("PolledB");
    auto receiver = MakeReceiver(a.FullName, VyrFrameType::Metadata);
    auto toA = a.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(toA);
    toA->WriteText(RedirectTo(b.FullName));
    auto monitorOfA = a.ExpectHandshake({SubscribeMetadata});
    auto toB = b.ExpectHandshake({SubscribeMetadata});
    ASSERT_TRUE(monitorOfA && toB);

    // Both connections drop; polling the receiver brings back both.
    monitorOfA.reset();
    toB.reset();
    ASSERT_TRUE(WaitUntil([&] { return !receiver->IsConnected(); }));
    std::unique_ptr<RawReceiver> again;
    ASSERT_TRUE(WaitUntil([&] {
        receiver->ReceiveInternal(VyrFrameType::Metadata, 50);
        if (!again) again = a.Accept(0ms);
        return again && receiver->IsConnected();
    }, 20s));
    EXPECT_EQ(again->ReadText(), std::string(SubscribeMetadata));
    ReleaseAndExpectGone(receiver);
}

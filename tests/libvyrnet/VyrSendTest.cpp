// test-labels: threaded
#include "DbusTsanSuppressions.h"
#include "Environment.h"
#include "FrameBytes.h"
#include "LogCapture.h"
#include "RawReceiver.h"
#include "TemporaryFolder.h"
#include "VyrAddress.h"
#include "detail/VyrChannel.h"
#include "detail/VyrControlTexts.h"
#include "detail/VyrPeerLogs.h"
#include "VyrMetadata.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "VyrSettings.h"
#include "detail/VyrThreadPool.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;
using namespace std::chrono_literals;
using vyrtest::RawReceiver;
using vyrtest::WaitUntil;
namespace fs = std::filesystem;

namespace {

const std::string TallyNone(VyrControlTexts::TallyNone);
const std::string TallyPreview(VyrControlTexts::TallyPreview);
const std::string TallyProgram(VyrControlTexts::TallyProgram);
const std::string TallyBoth(VyrControlTexts::TallyPreviewProgram);
const std::string Subscribe(VyrControlTexts::SubscribeMetadata);

// The shared settings file lives in a folder of this test program's own.
class StorageEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Folder = vyrtest::MakeTemporaryFolder("vyr-send-storage-");
        vyrtest::SetEnvironment("VYR_STORAGE_PATH", Folder.string().c_str());
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(Folder, ignored);
    }

private:
    fs::path Folder;
};

const auto* const Environment = ::testing::AddGlobalTestEnvironment(new StorageEnvironment);

void SetRange(int64_t start, int64_t end)
{
    VyrSettings::GetInstance().SetString("NetworkPortStart", std::to_string(start));
    VyrSettings::GetInstance().SetString("NetworkPortEnd", std::to_string(end));
}

asio::error_code BindAny(asio::ip::tcp::acceptor& acceptor, int64_t port)
{
    asio::error_code error;
    acceptor.open(asio::ip::tcp::v6(), error);
    if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) acceptor.bind({asio::ip::address_v6::any(), static_cast<uint16_t>(port)}, error);
    if (!error) acceptor.listen(5, error);
    return error;
}

// Ports held on the dual-stack any address, as another program would hold them.
struct PortHolder {
    asio::io_context Context;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> Held;

    bool Hold(int64_t port)
    {
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(Context);
        if (BindAny(*acceptor, port)) return false;
        Held.push_back(std::move(acceptor));
        return true;
    }
};

// The first of count consecutive ports that are free now, below the ephemeral range so that no
// outgoing connection takes one meanwhile.
int64_t FreePortBlock(int count)
{
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> bases(20000, 32000 - count);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int64_t base = bases(random);
        PortHolder probe;
        bool free = true;
        for (int64_t port = base; free && port < base + count; ++port) free = probe.Hold(port);
        if (free) return base;
    }
    ADD_FAILURE() << "no block of " << count << " free ports";
    return 20000;
}

size_t ChannelCount(const VyrSend& sender)
{
    const auto channels = sender.Channels();
    return channels ? channels->size() : 0;
}

size_t SubscribedCount(const VyrSend& sender)
{
    size_t count = 0;
    if (const auto channels = sender.Channels())
        for (const auto& entry : *channels) count += entry.Channel->IsMetadata() ? 1 : 0;
    return count;
}

uint16_t PortOf(const VyrSend& sender) { return static_cast<uint16_t>(sender.Address()->Port.load()); }

// True when nothing is readable on the receiver for a short while. Used only after the receivers
// sent to in the same pass have got their frame, so anything meant for this one is already there.
bool StaysQuiet(RawReceiver& receiver) { return !receiver.ReadText(200ms); }

struct VyrSendTest : ::testing::Test {
    std::shared_ptr<VyrSend> Sender;

    void SetUp() override
    {
        const int64_t base = FreePortBlock(10);
        SetRange(base, base + 9);
        Sender = VyrSend::Create("Send Test", VyrQuality::Default);
    }
    void TearDown() override
    {
        if (Sender) Sender->Dispose();
    }

    // Three greeted receivers of which the first two subscribe to metadata, once the sender has
    // seen both subscriptions.
    std::vector<std::unique_ptr<RawReceiver>> ConnectThreeTwoSubscribing()
    {
        std::vector<std::unique_ptr<RawReceiver>> receivers;
        for (int i = 0; i < 3; ++i) {
            receivers.push_back(std::make_unique<RawReceiver>(PortOf(*Sender)));
            EXPECT_EQ(receivers.back()->ReadText(), TallyNone);
            if (i < 2) receivers.back()->WriteText(Subscribe);
        }
        EXPECT_TRUE(WaitUntil([&] { return SubscribedCount(*Sender) == 2 && ChannelCount(*Sender) == 3; }));
        return receivers;
    }

    // The receiver's connection as the sender holds it.
    std::shared_ptr<VyrChannel> ChannelOf(RawReceiver& receiver)
    {
        const uint16_t port = receiver.Socket.local_endpoint().port();
        std::shared_ptr<VyrChannel> found;
        WaitUntil([&] {
            if (const auto channels = Sender->Channels())
                for (const auto& entry : *channels)
                    if (entry.Channel->RemoteEndPoint().port() == port) found = entry.Channel;
            return found != nullptr;
        });
        return found;
    }
};

// Port search over the configured range, against ports held by others. Offsets are from a block
// of free ports.
struct PortCase {
    const char* Name;
    int64_t Start;
    int64_t End;
    int InUse;          // the first InUse ports of the range are held
    int64_t Expected;   // the port listened on, or -1 when the constructor fails
    asio::error_code Error;
};

TEST(VyrSendPortSearch, ListensOnTheFirstFreePortOrFailsWithTheSearchError)
{
    const PortCase cases[] = {
        {"two of three in use", 0, 2, 2, 2, {}},
        {"all three in use", 0, 2, 3, -1, asio::error::address_in_use},
        {"a long run in use", 0, 200, 151, 151, {}},
        {"start above end", 1, 0, 0, -1, asio::error::invalid_argument},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t base = FreePortBlock(static_cast<int>(std::max(c.Start, c.End)) + 1);
        PortHolder holder;
        for (int i = 0; i < c.InUse; ++i) ASSERT_TRUE(holder.Hold(base + c.Start + i));
        SetRange(base + c.Start, base + c.End);
        if (c.Expected >= 0) {
            const auto sender = VyrSend::Create("Port Search", VyrQuality::Default);
            EXPECT_EQ(sender->Address()->Port.load(), base + c.Expected);
            sender->Dispose();
            continue;
        }
        try {
            VyrSend::Create("Port Search", VyrQuality::Default);
            ADD_FAILURE() << "the constructor did not fail";
        } catch (const asio::system_error& failure) {
            EXPECT_EQ(failure.code(), c.Error) << failure.what();
        }
        // Nothing stays bound: the last port of the range is free again once the holder lets go.
        holder.Held.clear();
        asio::io_context context;
        asio::ip::tcp::acceptor probe(context);
        EXPECT_FALSE(BindAny(probe, base + c.End));
    }
}

// The ports of this process's own senders are stepped over without trying them, and a released
// sender's port is the first free one again.
TEST(VyrSendPortSearch, OwnSendersPortsAreSkippedWhileHeldAndTakenAgainWhenReleased)
{
    const int64_t base = FreePortBlock(4);
    PortHolder other;
    ASSERT_TRUE(other.Hold(base + 1));
    SetRange(base, base + 3);
    std::vector<std::shared_ptr<VyrSend>> senders;
    for (int i = 0; i < 3; ++i) senders.push_back(VyrSend::Create("Own " + std::to_string(i), VyrQuality::Default));
    EXPECT_EQ(PortOf(*senders[0]), base);
    EXPECT_EQ(PortOf(*senders[1]), base + 2);
    EXPECT_EQ(PortOf(*senders[2]), base + 3);
    // The range ends in ports this process holds: the end port is reported in use.
    try {
        VyrSend::Create("One Too Many", VyrQuality::Default);
        ADD_FAILURE() << "the constructor did not fail";
    } catch (const asio::system_error& failure) {
        EXPECT_EQ(failure.code(), asio::error::address_in_use) << failure.what();
        EXPECT_NE(std::string(failure.what()).find("Port " + std::to_string(base + 3)), std::string::npos)
            << failure.what();
    }

    senders[1]->Dispose();
    senders[1] = VyrSend::Create("Again", VyrQuality::Default);
    EXPECT_EQ(PortOf(*senders[1]), base + 2);
    senders[0]->Dispose();
    senders[0] = VyrSend::Create("First Again", VyrQuality::Default);
    EXPECT_EQ(PortOf(*senders[0]), base);
    for (const auto& sender : senders) sender->Dispose();
}

// Senders starting at once race for the same ports: one that another took between its bind and its
// listen goes on to the next port.
TEST(VyrSendPortSearch, SendersStartingAtOnceEachFindAPortOfTheirOwn)
{
    constexpr int Threads = 8;
    constexpr int PerThread = 6;
    const int64_t base = FreePortBlock(Threads * PerThread);
    SetRange(base, base + Threads * PerThread - 1);
    std::vector<std::shared_ptr<VyrSend>> senders(Threads * PerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) try {
                    senders[t * PerThread + i] = VyrSend::Create("Port Race", VyrQuality::Default);
                } catch (const std::exception& failure) {
                    ADD_FAILURE() << failure.what();
                }
        });
    for (auto& thread : threads) thread.join();
    for (const auto& sender : senders)
        if (sender) sender->Dispose();
}

TEST(VyrSendPortSearch, APortThatIsNoPortEndsTheSearchAtOnce)
{
    const int64_t base = FreePortBlock(3);
    SetRange(-1, base + 2);
    EXPECT_THROW(VyrSend::Create("Port Search", VyrQuality::Default), std::out_of_range);
}

TEST(VyrSendPortSearch, WithoutUsableSettingsTheRangeIs6400To6600)
{
    SetRange(0, 0);
    VyrSettings::GetInstance().SetString("NetworkPortStart", "");
    VyrSettings::GetInstance().SetString("NetworkPortEnd", "");
    const auto sender = VyrSend::Create("Default Range", VyrQuality::Default);
    EXPECT_GE(sender->Address()->Port.load(), 6400);
    EXPECT_LE(sender->Address()->Port.load(), 6600);
    sender->Dispose();
}

// Privileged ports are a Linux notion here: the right to them is a capability of each thread.
#ifdef __linux__
// Takes the right to bind ports below 1024 from the calling thread for the life of the object.
// Capabilities belong to each thread, and the port search runs on the thread that constructs.
class NoPrivilegedPorts {
public:
    NoPrivilegedPorts()
    {
        if (syscall(SYS_capget, &Header, Saved) != 0) return;
        __user_cap_data_struct reduced[2] = {Saved[0], Saved[1]};
        reduced[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
        Dropped = syscall(SYS_capset, &Header, reduced) == 0;
    }
    ~NoPrivilegedPorts()
    {
        if (Dropped) syscall(SYS_capset, &Header, Saved);
    }

private:
    __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct Saved[2]{};
    bool Dropped = false;
};

TEST(VyrSendPortSearch, AnErrorOtherThanAddressInUseEndsTheSearchAtOnce)
{
    NoPrivilegedPorts unprivileged;
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context);
    if (BindAny(probe, 1023) != asio::error::access_denied) GTEST_SKIP() << "port 1023 is not refused here";
    probe.close();

    // Had the search gone on past the refused port, it would have found a free one.
    const int64_t base = FreePortBlock(3);
    SetRange(1023, base + 2);
    try {
        VyrSend::Create("Port Search", VyrQuality::Default);
        ADD_FAILURE() << "the constructor did not fail";
    } catch (const asio::system_error& failure) {
        EXPECT_EQ(failure.code(), asio::error::access_denied);
    }
}
#endif

TEST_F(VyrSendTest, GreetsWithTheTallyThenTheRedirectDocument)
{
    vyrtest::LogCapture log;
    RawReceiver before(PortOf(*Sender));
    EXPECT_EQ(before.ReadText(), TallyNone);
    before.WriteText(Subscribe);
    ASSERT_TRUE(WaitUntil([&] { return SubscribedCount(*Sender) == 1; }));

    Sender->Redirect = std::make_shared<VyrRedirect>(Sender);
    RawReceiver after(PortOf(*Sender));
    EXPECT_EQ(after.ReadText(), TallyNone);
    EXPECT_EQ(after.ReadText(), R"(<VyrRedirect NewAddress="" />)");
    // The next frame of each is the combined tally: the greetings held nothing else.
    after.WriteText(Subscribe);
    after.WriteText(TallyProgram);
    EXPECT_EQ(after.ReadText(), TallyProgram);
    EXPECT_EQ(before.ReadText(), TallyProgram);

    const std::string endPoint = "[::ffff:127.0.0.1]:" + std::to_string(after.Socket.local_endpoint().port());
    EXPECT_TRUE(log.WaitForLine("VyrSend.BeginAccept", "AddConnection: " + endPoint));
}

TEST_F(VyrSendTest, SendsTheCombinedTallyToEveryConnectionThatTakesMetadata)
{
    const auto receivers = ConnectThreeTwoSubscribing();
    RawReceiver& preview = *receivers[0];
    RawReceiver& program = *receivers[1];
    RawReceiver& silent = *receivers[2];

    preview.WriteText(TallyPreview);
    EXPECT_EQ(preview.ReadText(), TallyPreview);
    EXPECT_EQ(program.ReadText(), TallyPreview);
    program.WriteText(TallyProgram);
    EXPECT_EQ(preview.ReadText(), TallyBoth);
    EXPECT_EQ(program.ReadText(), TallyBoth);
    EXPECT_EQ(Sender->CachedTally(), (VyrTally{1, 1}));

    // A report that leaves the combined tally as it is sends nothing.
    silent.WriteText(TallyPreview);
    EXPECT_TRUE(StaysQuiet(preview));
    EXPECT_TRUE(StaysQuiet(silent)) << "never subscribed: greeted, then nothing";

    // The silent one still reports Preview, so the combined tally stays until it leaves too.
    preview.Abort();
    ASSERT_TRUE(WaitUntil([&] { return ChannelCount(*Sender) == 2; }));
    EXPECT_TRUE(StaysQuiet(program));
    silent.Abort();
    EXPECT_EQ(program.ReadText(), TallyProgram);
}

TEST_F(VyrSendTest, SendsMetadataToAllOrToTheOneEndPointObject)
{
    const VyrMetadata item("<Note />");
    const int32_t frameBytes = 16 + static_cast<int32_t>(item.XML.size());
    EXPECT_EQ(Sender->SendMetadata(item), 0) << "no connections";

    const auto receivers = ConnectThreeTwoSubscribing();
    RawReceiver& first = *receivers[0];
    RawReceiver& second = *receivers[1];
    RawReceiver& silent = *receivers[2];

    EXPECT_EQ(Sender->SendMetadata(item), 2 * frameBytes);
    EXPECT_EQ(first.ReadText(), item.XML);
    EXPECT_EQ(second.ReadText(), item.XML);

    const std::shared_ptr<VyrChannel> target = ChannelOf(second);
    ASSERT_NE(target, nullptr);
    const asio::ip::tcp::endpoint equal = target->RemoteEndPoint();
    EXPECT_EQ(Sender->SendMetadata(item, &equal), 0) << "an equal end point in another object";
    EXPECT_EQ(Sender->SendMetadata(item, &target->RemoteEndPoint()), frameBytes);
    EXPECT_EQ(second.ReadText(), item.XML);
    EXPECT_TRUE(StaysQuiet(first));
    EXPECT_TRUE(StaysQuiet(silent));

    Sender->Dispose();
    EXPECT_EQ(Sender->SendMetadata(item), 0);
    EXPECT_EQ(Sender->Channels(), nullptr);
    for (RawReceiver* receiver : {&first, &second, &silent}) EXPECT_TRUE(receiver->SeesClose());
}

TEST_F(VyrSendTest, RemovesAndReleasesAConnectionThatCloses)
{
    vyrtest::LogCapture log;
    RawReceiver closing(PortOf(*Sender));
    RawReceiver resetting(PortOf(*Sender));
    RawReceiver staying(PortOf(*Sender));
    ASSERT_TRUE(WaitUntil([&] { return ChannelCount(*Sender) == 3; }));

    closing.Socket.close();
    resetting.Abort();
    ASSERT_TRUE(WaitUntil([&] { return ChannelCount(*Sender) == 1; }));
    EXPECT_TRUE(log.WaitForLine("VyrSend.RemoveChannel", "RemoveConnection"));
    EXPECT_EQ(staying.ReadText(), TallyNone);
    EXPECT_TRUE(StaysQuiet(staying)) << "the sender closes nothing else";
}

// A peer that connects and closes again and again has its first connections logged in full and
// the rest summed up; a peer of another address keeps lines of its own.
TEST_F(VyrSendTest, APeerThatConnectsAgainAndAgainIsSummedUpWhileOthersKeepTheirLines)
{
    vyrtest::LogCapture log;
    asio::io_context context;
    const auto connectFrom = [&](const char* host) {
        asio::ip::tcp::socket socket(context);
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(host), 0});
        socket.connect({asio::ip::address_v4::loopback(), PortOf(*Sender)});
        return socket;
    };
    const std::vector<uint8_t> invalid = vyrtest::MetadataFrame(R"(<VyrSettings Quality="High" </VyrSet>)");
    for (int i = 0; i < 200; ++i) {
        asio::ip::tcp::socket churned = connectFrom("127.0.0.1");
        asio::write(churned, asio::buffer(invalid));
    }
    asio::ip::tcp::socket ordinary = connectFrom("127.0.0.2");
    std::vector<uint8_t> greeting(16);
    asio::read(ordinary, asio::buffer(greeting));
    ordinary.close();
    // The greeting goes out before the connection is logged and listed.
    EXPECT_TRUE(log.WaitForText("AddConnection: [::ffff:127.0.0.2]"));
    ASSERT_TRUE(WaitUntil([&] { return ChannelCount(*Sender) == 0; }));
    ASSERT_TRUE(log.Flush());
    const auto linesWith = [&](const std::string& text) {
        int count = 0;
        for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    };
    EXPECT_LE(linesWith("AddConnection: [::ffff:127.0.0.1]"), VyrPeerLogs::FullLines);
    EXPECT_EQ(linesWith("AddConnection: [::ffff:127.0.0.2]"), 1);
    // Each kind of line a connection writes (its connect, its invalid text, its close, its removal)
    // a few times, not 200.
    EXPECT_LT(log.Lines().size(), 4u * (VyrPeerLogs::FullLines + 2)) << log.Text();
}

// Connections that end at once, before or while the sender adds them, are all taken off again.
// A few at a time: the listener's backlog is short, and a connect beyond it waits for a retry.
TEST_F(VyrSendTest, ConnectionsThatEndDuringTheirSetUpAreNotKept)
{
    for (int round = 0; round < 25; ++round) {
        for (int i = 0; i < 4; ++i) {
            RawReceiver receiver(PortOf(*Sender));
            if (i % 2 == 0)
                receiver.Abort();
            else
                receiver.Socket.close();
        }
        ASSERT_TRUE(WaitUntil([&] { return ChannelCount(*Sender) == 0; })) << "round " << round;
    }
}

// Running out of descriptors is made with POSIX resource limits.
#ifndef _WIN32
// Descriptors of this process held until release, with the limit lowered so that none is left.
class DescriptorExhaustion {
public:
    DescriptorExhaustion()
    {
        getrlimit(RLIMIT_NOFILE, &Saved);
        Held.push_back(dup(0));
        rlimit lowered = Saved;
        lowered.rlim_cur = static_cast<rlim_t>(Held.back()) + 1;
        setrlimit(RLIMIT_NOFILE, &lowered);
        TakeFreed();
    }
    // Takes every descriptor that other threads freed meanwhile.
    void TakeFreed()
    {
        for (int held = dup(0); held >= 0; held = dup(0)) Held.push_back(held);
    }
    ~DescriptorExhaustion()
    {
        for (int held : Held) close(held);
        setrlimit(RLIMIT_NOFILE, &Saved);
    }

private:
    rlimit Saved{};
    std::vector<int> Held;
};

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, every accept fails at once: the sender keeps trying without spinning and
// takes the connection once descriptors are free again.
TEST_F(VyrSendTest, AcceptsAgainAfterRunningOutOfDescriptorsWithoutSpinning)
{
#if defined(__SANITIZE_ADDRESS__)
    // That build's undefined-behaviour checker opens a pipe to look at each object's type, so with
    // no descriptor left it reports every virtual call as one on an invalid object.
    GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
    asio::io_context context;
    asio::ip::tcp::socket client(context);
    client.open(asio::ip::tcp::v4());
    double busy = 0;
    {
        DescriptorExhaustion exhaustion;
        client.connect({asio::ip::address_v4::loopback(), PortOf(*Sender)});
        const double before = ProcessCpuSeconds();
        for (int step = 0; step < 100; ++step) {
            std::this_thread::sleep_for(10ms);
            exhaustion.TakeFreed();
        }
        busy = ProcessCpuSeconds() - before;
    }
    EXPECT_LT(busy, 0.3) << "seconds of processor time in one second of failing accepts";
    EXPECT_TRUE(WaitUntil([&] { return ChannelCount(*Sender) == 1; }));
}
#endif

TEST(VyrSendRelease, ReleaseWhileConnectionsReportTheirDisconnectEndsCleanly)
{
    constexpr int Receivers = 4;
    for (int round = 0; round < 30; ++round) {
        const int64_t base = FreePortBlock(2);
        SetRange(base, base + 1);
        const auto sender = VyrSend::Create("Release Race", VyrQuality::Default);
        std::vector<std::unique_ptr<RawReceiver>> receivers;
        for (int i = 0; i < Receivers; ++i) {
            receivers.push_back(std::make_unique<RawReceiver>(PortOf(*sender)));
            receivers.back()->WriteText(Subscribe);
            receivers.back()->WriteText(i % 2 ? TallyPreview : TallyProgram);
        }
        ASSERT_TRUE(WaitUntil([&] { return ChannelCount(*sender) == Receivers; }));

        std::thread closer([&] {
            for (int i = 0; i < Receivers; i += 2) receivers[i]->Abort();
        });
        sender->Dispose();
        closer.join();
        EXPECT_EQ(sender->Channels(), nullptr);
        for (int i = 1; i < Receivers; i += 2) EXPECT_TRUE(receivers[i]->SeesClose());
    }
}

// Repeated connect and disconnect leaves nothing behind: the array ends empty (the address
// sanitizer build reports anything the connections leak). The sanitizer builds make each
// connection far dearer, so fewer there: a leak or race per connection shows as well.
#if defined(__SANITIZE_THREAD__)
constexpr int ChurnConnections = 500;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int ChurnConnections = 2000;
#else
constexpr int ChurnConnections = 10000;
#endif

TEST_F(VyrSendTest, TenThousandConnectionsComeAndGo)
{
    constexpr int Total = ChurnConnections;
    constexpr int Batch = 4;
    for (int done = 0; done < Total; done += Batch) {
        std::vector<std::unique_ptr<RawReceiver>> batch;
        for (int i = 0; i < Batch; ++i) batch.push_back(std::make_unique<RawReceiver>(PortOf(*Sender)));
        for (auto& receiver : batch) ASSERT_EQ(receiver->ReadText(), TallyNone);
    }
    EXPECT_TRUE(WaitUntil([&] { return ChannelCount(*Sender) == 0; }, 60s)) << ChannelCount(*Sender);
}

} // namespace

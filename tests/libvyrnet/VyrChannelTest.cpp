// test-labels: threaded
#include "FrameBytes.h"
#include "LogCapture.h"
#include "LoopbackPair.h"
#include "detail/VyrAutoResetEvent.h"
#include "detail/VyrChannel.h"
#include "detail/VyrConstants.h"
#include "detail/VyrControlTexts.h"
#include "detail/VyrQueuedTextBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;
using namespace std::chrono_literals;

namespace {

// Counts the Changed events of a channel as they are raised on its receive thread, and keeps the
// redirect addresses seen.
class EventRecorder {
public:
    // Called from the Changed handler on the receive thread. It counts every event type, keeps the
    // address only for RedirectChanged, and wakes every waiter so each one can recheck its own
    // condition.
    void Record(VyrEventType type, const std::optional<std::string>& redirect)
    {
        std::scoped_lock lock(Lock);
        ++Counts[type];
        if (type == VyrEventType::RedirectChanged) Redirects.push_back(redirect);
        Changed.notify_all();
    }
    // Only the latest redirect is compared. A matching address followed by a different one does
    // not satisfy the wait. Returns false once the timeout, 10 s by default, passes.
    bool WaitForRedirect(const std::string& address, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, timeout, [&] { return !Redirects.empty() && Redirects.back() == address; });
    }
    // Returns a copy taken under the lock, so the test can compare it while the receive thread
    // goes on recording.
    std::vector<std::optional<std::string>> RedirectsSeen()
    {
        std::scoped_lock lock(Lock);
        return Redirects;
    }
    // operator[] inserts zero for a type not yet seen, which is why this takes the lock like the
    // writers do.
    int Count(VyrEventType type)
    {
        std::scoped_lock lock(Lock);
        return Counts[type];
    }
    // Uses at least rather than exactly, so events arriving before the wait begins still count and
    // the wait cannot miss them.
    bool WaitFor(VyrEventType type, int count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, timeout, [&] { return Counts[type] >= count; });
    }

private:
    // Guards Counts and Redirects, which the receive thread writes and the test thread reads.
    std::mutex Lock;
    std::condition_variable Changed;
    std::map<VyrEventType, int> Counts;
    std::vector<std::optional<std::string>> Redirects;
};

// A channel over a loopback connection whose other end the test drives byte by byte.
struct ChannelFixture {
    // Pair.Local is moved into the channel, so afterwards Pair drives only the peer end. The
    // handler is added before StartReceive so no early event is lost. Passing start as false lets
    // a test add its own handlers or fill the socket first.
    explicit ChannelFixture(VyrFrameType kind, bool start = true)
    {
        Channel = VyrChannel::Create(std::move(Pair.Local), kind, FrameReady, MetadataReady);
        Channel->Changed.Add([this](VyrChannel& channel, const VyrEventArgs& args) {
            // The address is read from the channel while the event is being raised, so it belongs
            // to that redirect and not a later one.
            Events.Record(args.Type, args.Type == VyrEventType::RedirectChanged ? channel.Redirect() : std::nullopt);
        });
        if (start) Channel->StartReceive();
    }
    // Releasing the channel here ends the connection. The tests that check end-of-connection
    // summary lines rely on leaving the fixture's scope before flushing the log.
    ~ChannelFixture() { Channel->Dispose(); }

    void Write(const std::vector<uint8_t>& bytes) { Pair.PeerWrite(bytes); }
    // Wraps the text in a metadata frame with its 16-byte header before the peer writes it.
    void WriteText(std::string_view text) { Write(vyrtest::MetadataFrame(text)); }

    // Everything the peer wrote before this has been handled once it returns true: a redirect
    // raises its event in stream order.
    bool Sync()
    {
        // The counter makes each address unique, so a redirect left over from an earlier Sync
        // cannot satisfy this one.
        const std::string address = "sync " + std::to_string(++Syncs);
        WriteText(R"(<VyrRedirect NewAddress=")" + address + R"(" />)");
        return Events.WaitForRedirect(address);
    }

    std::vector<std::string> TakeTexts()
    {
        // Drains the queue until ReceiveMetadata returns null. Taking texts also lets go of the
        // bytes they held.
        std::vector<std::string> texts;
        while (auto item = Channel->ReceiveMetadata()) texts.push_back(item->XML);
        return texts;
    }

    // Default member initializers run before the constructor body, so the pair and both events
    // exist when Create receives them.
    vyrtest::LoopbackPair Pair;
    std::shared_ptr<VyrAutoResetEvent> FrameReady = std::make_shared<VyrAutoResetEvent>();
    std::shared_ptr<VyrAutoResetEvent> MetadataReady = std::make_shared<VyrAutoResetEvent>();
    std::shared_ptr<VyrChannel> Channel;
    EventRecorder Events;
    int Syncs = 0;
};

// Little-endian read, so {0x24, 0, 0, 0} gives 36. The top byte is widened to uint32_t first,
// because a byte promoted to int and shifted by 24 could overflow a signed int.
int32_t ReadInt32(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24);
}

std::unique_ptr<VyrFrame> MakeVideoFrame(int32_t payload)
{
    return std::make_unique<VyrFrame>(VyrFrameType::Video, std::make_unique<VyrBuffer>(payload, false));
}

} // namespace

// The frames are 19, 19 and 46 bytes long, counting 16 header bytes each. The cut at 50 falls 12
// bytes into the third frame's header, and the single byte at 50 is its 13th. So the header itself
// arrives over three writes.
TEST(VyrChannel, SplitAndMergedFramesArriveWholeAndInOrder)
{
    ChannelFixture fixture(VyrFrameType::Metadata);
    std::vector<uint8_t> bytes;
    vyrtest::Append(bytes, vyrtest::MetadataFrame("one", 7));
    vyrtest::Append(bytes, vyrtest::MetadataFrame("two"));
    vyrtest::Append(bytes, vyrtest::MetadataFrame("three, split over three writes"));
    fixture.Write(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 50));
    fixture.Write(std::vector<uint8_t>(bytes.begin() + 50, bytes.begin() + 51));
    fixture.Write(std::vector<uint8_t>(bytes.begin() + 51, bytes.end()));
    ASSERT_TRUE(fixture.Sync());

    auto first = fixture.Channel->ReceiveMetadata();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->XML, "one");
    EXPECT_EQ(first->Timestamp(), 7);
    EXPECT_EQ(first->Endpoint, fixture.Channel->RemoteEndPoint());
    EXPECT_EQ(fixture.TakeTexts(), (std::vector<std::string>{"two", "three, split over three writes"}));
    // The event was set when texts were queued and nobody waited on it, so a zero-length wait
    // finds it still set.
    EXPECT_TRUE(fixture.MetadataReady->Wait(0ms));
}

// Each case gets a fresh video channel. The case writes its texts, syncs, runs its check, and then
// compares the queue. Control texts that take effect are not queued, while sender information is
// both kept and queued.
TEST(VyrChannel, EachControlTextHasItsEffect)
{
    struct Case {
        std::string Name;
        std::vector<std::string> Texts;
        std::function<void(ChannelFixture&)> Check;
        std::vector<std::string> Queued;
    };
    const std::string info = R"(<VyrInfo ProductName="Cam" Manufacturer="Vyr" Version="2" />)";
    const Case cases[] = {
        {"subscriptions add up",
         {std::string(VyrControlTexts::SubscribeVideo), std::string(VyrControlTexts::SubscribeAudio)},
         [](ChannelFixture& f) {
             // In the parser's failure names, type 3 reads as Metadata, Video and type 7 adds
             // Audio. So the video and audio subscriptions together give 2 + 4 = 6.
             EXPECT_EQ(f.Channel->Subscriptions(), 6);
             EXPECT_FALSE(f.Channel->IsMetadata());
         },
         {}},
        {"metadata subscription",
         {std::string(VyrControlTexts::SubscribeMetadata)},
         [](ChannelFixture& f) { EXPECT_TRUE(f.Channel->IsMetadata()); },
         {}},
        {"the same tally twice raises once",
         {std::string(VyrControlTexts::TallyPreview), std::string(VyrControlTexts::TallyPreview)},
         [](ChannelFixture& f) {
             // The second, identical preview text leaves the tally unchanged, so it raises no
             // second event.
             EXPECT_EQ(f.Channel->Tally(), (VyrTally{1, 0}));
             EXPECT_EQ(f.Events.Count(VyrEventType::TallyChanged), 1);
         },
         {}},
        {"each tally text",
         {std::string(VyrControlTexts::TallyPreviewProgram), std::string(VyrControlTexts::TallyProgram),
          std::string(VyrControlTexts::TallyNone)},
         [](ChannelFixture& f) {
             // Each of the three texts changes the tally from the one before, so there are three
             // events and the tally ends at none.
             EXPECT_EQ(f.Channel->Tally(), (VyrTally{0, 0}));
             EXPECT_EQ(f.Events.Count(VyrEventType::TallyChanged), 3);
         },
         {}},
        {"a tally written with one equals sign is ordinary metadata",
         {R"(<VyrTally Preview="true" Program="true" />)"},
         [](ChannelFixture& f) { EXPECT_EQ(f.Events.Count(VyrEventType::TallyChanged), 0); },
         {R"(<VyrTally Preview="true" Program="true" />)"}},
        {"preview on and off",
         {std::string(VyrControlTexts::PreviewOn)},
         [](ChannelFixture& f) {
             EXPECT_TRUE(f.Channel->Preview());
             f.WriteText(VyrControlTexts::PreviewOff);
             // The off text goes through the stream behind the on text, so a second Sync is needed
             // before reading the flag again.
             ASSERT_TRUE(f.Sync());
             EXPECT_FALSE(f.Channel->Preview());
         },
         {}},
        {"preview text after a blank is ordinary metadata",
         {" " + std::string(VyrControlTexts::PreviewOn)},
         [](ChannelFixture& f) { EXPECT_FALSE(f.Channel->Preview()); },
         {" " + std::string(VyrControlTexts::PreviewOn)}},
        {"a quality request by name",
         {R"(<VyrSettings Quality="Medium" />)"},
         [](ChannelFixture& f) { EXPECT_EQ(f.Channel->Quality(), VyrQuality::Medium); },
         {}},
        {"a quality name in the wrong case changes nothing",
         {R"(<VyrSettings Quality="medium" />)"},
         [](ChannelFixture& f) { EXPECT_EQ(f.Channel->Quality(), VyrQuality::Default); },
         {}},
        {"sender information is kept and queued",
         {info},
         [](ChannelFixture& f) {
             const auto senderInfo = f.Channel->SenderInfo();
             ASSERT_TRUE(senderInfo);
             EXPECT_EQ(senderInfo->ProductName, "Cam");
             EXPECT_EQ(senderInfo->Version, "2");
         },
         {info}},
        {"a redirect raises every time and is not queued",
         {R"x(<VyrRedirect NewAddress="HOST (B)" />)x", R"x(<VyrRedirect NewAddress="HOST (B)" />)x"},
         [](ChannelFixture& f) {
             EXPECT_EQ(f.Events.Count(VyrEventType::RedirectChanged), 3); // the two and Sync's
         },
         {}},
    };
    // SCOPED_TRACE adds the case name to any failure raised inside this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ChannelFixture fixture(VyrFrameType::Video);
        for (const std::string& text : c.Texts) fixture.WriteText(text);
        ASSERT_TRUE(fixture.Sync());
        c.Check(fixture);
        EXPECT_EQ(fixture.TakeTexts(), c.Queued);
    }
}

// Each of the four texts raises RedirectChanged, even the unparsable one. An empty attribute gives
// an empty address, while a missing attribute or broken XML gives nullopt.
TEST(VyrChannel, TheRedirectAddressIsReadFromTheDocument)
{
    vyrtest::LogCapture log;
    ChannelFixture fixture(VyrFrameType::Metadata);
    fixture.WriteText(R"x(<VyrRedirect NewAddress="HOST (B)" />)x");
    fixture.WriteText(R"(<VyrRedirect NewAddress="" />)");
    fixture.WriteText("<VyrRedirect");
    fixture.WriteText(R"(<VyrRedirect Other="x" />)");
    // Waiting for a count rather than using Sync keeps the expected list at exactly these four
    // redirects.
    ASSERT_TRUE(fixture.Events.WaitFor(VyrEventType::RedirectChanged, 4));
    const std::vector<std::optional<std::string>> expected{"HOST (B)", "", std::nullopt, std::nullopt};
    EXPECT_EQ(fixture.Events.RedirectsSeen(), expected);
    EXPECT_TRUE(log.WaitForLine("VyrMetadata", "Invalid XML: <VyrRedirect"));
    // Redirect texts are never queued, whether valid or not.
    EXPECT_TRUE(fixture.TakeTexts().empty());
}

// The first connection receives 501 invalid texts. The first is written as a line, and the
// remaining 500 become one summary that names the last of them, "<VyrInfo". The second connection
// writes its own first line, which makes two lines in all.
TEST(VyrChannel, InvalidTextsRepeatedByOnePeerAreLoggedOnceThenSummedUp)
{
    vyrtest::LogCapture log;
    const std::string bad = R"(<VyrSettings Quality="High" </VyrSet>)";
    {
        // This inner scope releases both fixtures before the flush, so the summary written at the
        // connection's end is in the log.
        ChannelFixture fixture(VyrFrameType::Metadata);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 500; ++i) vyrtest::Append(bytes, vyrtest::MetadataFrame(bad));
        vyrtest::Append(bytes, vyrtest::MetadataFrame("<VyrInfo"));
        fixture.Write(bytes);
        ASSERT_TRUE(fixture.Sync());
        // Another connection's first is its own.
        ChannelFixture other(VyrFrameType::Metadata);
        other.WriteText(bad);
        ASSERT_TRUE(other.Sync());
    }
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrMetadata", "Invalid XML: " + bad), 2) << log.Text();
    // The repeats, whatever text they held, in one line at the connection's end.
    EXPECT_EQ(log.CountSummaries("VyrMetadata", "Invalid XML repeated 500 times in the last 0 s, the last: <VyrInfo"), 1)
        << log.Text();
}

// Of the 70 texts, the first 60 stay in order and the last 10 are dropped. Newer texts are
// refused; older ones are not pushed out.
TEST(VyrChannel, AtMostSixtyItemsWaitAndLaterOnesAreDropped)
{
    ChannelFixture fixture(VyrFrameType::Metadata);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 70; ++i) vyrtest::Append(bytes, vyrtest::MetadataFrame("item " + std::to_string(i)));
    fixture.Write(bytes);
    ASSERT_TRUE(fixture.Sync());
    EXPECT_EQ(fixture.Channel->ReadyMetadataCount(), VyrConstants::MaxQueuedMetadata);
    const auto texts = fixture.TakeTexts();
    ASSERT_EQ(texts.size(), 60u);
    EXPECT_EQ(texts.front(), "item 0");
    EXPECT_EQ(texts.back(), "item 59");
}

// What finds no room with an owner that takes nothing is dropped at once; the first drop is
// written, the others counted and written in one line at the connection's end.
TEST(VyrChannel, TextsAndFramesWithoutRoomAreCountedAndSummedUp)
{
    struct Case {
        VyrFrameType Kind;
        std::vector<uint8_t> Bytes;
        std::string First;
        std::string Summary;
    };
    std::vector<uint8_t> texts;
    for (int i = 0; i < 75; ++i) vyrtest::Append(texts, vyrtest::MetadataFrame("item " + std::to_string(i)));
    std::vector<uint8_t> frames;
    for (int32_t tag = 1; tag <= 6; ++tag) vyrtest::Append(frames, vyrtest::VideoFrame(tag, 1000));
    // Of the 75 texts, 60 are queued and 15 dropped: one line plus a summary of 14. Of the 6
    // frames, 3 are queued and 3 dropped: one line plus a summary of 2.
    const Case cases[] = {
        {VyrFrameType::Metadata, texts, "TextDropped: the owner's queue holds 60 texts",
         "TextDropped repeated 14 times in the last 0 s, the last: the owner's queue holds 60 texts"},
        {VyrFrameType::Video, frames, "FrameDropped: the owner holds every frame",
         "FrameDropped repeated 2 times in the last 0 s, the last: the owner holds every frame"},
    };
    for (const Case& c : cases) {
        // A new capture per case keeps the summary counts of the two cases apart.
        vyrtest::LogCapture log;
        {
            ChannelFixture fixture(c.Kind);
            fixture.Write(c.Bytes);
            ASSERT_TRUE(fixture.Sync());
        }
        ASSERT_TRUE(log.Flush());
        // Other tests' connections may have written the first line too before this log began.
        EXPECT_GE(log.CountLines("VyrChannel.Receive", c.First), 1) << log.Text();
        EXPECT_EQ(log.CountSummaries("VyrChannel.Receive", c.Summary), 1) << log.Text();
    }
}

// Texts that nobody takes hold a bounded number of bytes, counted for the process as well; the
// bytes are let go as texts are taken or the connection ends.
TEST(VyrChannel, QueuedTextsAreBoundedInBytes)
{
    // The counter is shared by the whole process, so every check here is made relative to its
    // value at the start.
    VyrQueuedTextBytes& process = VyrQueuedTextBytes::Process();
    const int64_t before = process.Held();
    const std::vector<uint8_t> text = vyrtest::MetadataFrame(std::string(1000000, 'x'));
    std::vector<uint8_t> bytes;
    // Seventeen texts of 1,000,000 bytes each. Sixteen of them make 16,000,000 bytes, which fits
    // in 16 MiB (16,777,216). The seventeenth would reach 17,000,000, so it is dropped.
    for (int i = 0; i < 17; ++i) vyrtest::Append(bytes, text);
    vyrtest::LogCapture log;
    {
        ChannelFixture fixture(VyrFrameType::Metadata);
        fixture.Write(bytes);
        ASSERT_TRUE(fixture.Sync());
        EXPECT_EQ(fixture.Channel->ReadyMetadataCount(), 16);
        // The counter counts the text bytes only, 16 × 1,000,000, without the 16-byte frame
        // headers.
        EXPECT_EQ(process.Held() - before, 16000000);
        EXPECT_EQ(fixture.TakeTexts().size(), 16u);
        EXPECT_EQ(process.Held(), before);
        // The second write fills the queue to the bound again and drops its seventeenth text.
        // Releasing the fixture at the end of the scope gives these bytes back.
        fixture.Write(bytes);
        ASSERT_TRUE(fixture.Sync());
        EXPECT_EQ(process.Held() - before, 16000000);
    }
    EXPECT_EQ(process.Held(), before);
    ASSERT_TRUE(log.Flush());
    // There are two drops in all, one per write, but only the first is written as a line.
    EXPECT_EQ(log.CountLines("VyrChannel.Receive", "TextDropped: the owner's queue holds 16 MiB of texts"), 1)
        << log.Text();
}

// A peer that keeps the socket full gets a bounded turn on a thread: a receive started on the
// owner's thread reads on there for little more than 64 KiB, then goes through the pool.
TEST(VyrChannel, APeerThatKeepsTheSocketFullHasABoundedTurnOnAThread)
{
    // Receiving starts only after the peer has filled the socket and the slow handler is in place.
    ChannelFixture fixture(VyrFrameType::Metadata, false);
    // Each unit changes the tally (an event on the receive thread) and carries 16 KiB besides.
    const std::vector<uint8_t> padding = vyrtest::MetadataFrame(std::string(16384, 'x'));
    std::vector<uint8_t> units;
    for (int i = 0; i < 64; ++i) {
        // Alternating program and none makes every unit change the tally, so every unit raises an
        // event.
        vyrtest::Append(units, vyrtest::MetadataFrame(i % 2 == 0 ? VyrControlTexts::TallyProgram : VyrControlTexts::TallyNone));
        vyrtest::Append(units, padding);
    }
    // This is the average size of a unit, since the two tally texts may differ in length.
    const size_t unitBytes = units.size() / 64;
    // The test thread is the one that calls StartReceive, so events seen on it come from the turn
    // that StartReceive runs itself.
    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<int> onOwner{0};
    // Slower than the peer writes, so every receive finds the socket full.
    fixture.Channel->Changed.Add([&](VyrChannel&, const VyrEventArgs& args) {
        if (args.Type != VyrEventType::TallyChanged) return;
        if (std::this_thread::get_id() == owner) ++onOwner;
        std::this_thread::sleep_for(100us);
    });
    std::atomic<bool> stop{false};
    // Up to 600 rounds of 64 units. The stop flag or a write failing after the close ends the
    // loop.
    std::thread peer([&] {
        try {
            for (int i = 0; i < 600 && !stop; ++i) fixture.Write(units);
        } catch (const std::exception&) {
            // The channel's release closed the connection.
        }
    });
    // Gives the peer time to fill the socket before the first receive.
    std::this_thread::sleep_for(100ms);
    fixture.Channel->StartReceive();
    // Measured right after StartReceive returns. Later events run on another thread and do not add
    // to onOwner.
    const size_t ownerBytes = static_cast<size_t>(onOwner.load()) * unitBytes;
    stop = true;
    // Closing makes the peer's blocked write fail, so join can return.
    fixture.Channel->CloseSocket();
    peer.join();
    EXPECT_GT(onOwner.load(), 0);
    // At most 64 KiB and one receive of the 1 MiB buffer; 256 receives of a unit each would be more.
    EXPECT_LT(ownerBytes, size_t{2} << 20);
}

// Of the 5 frames, 3 are queued and 2 dropped.
TEST(VyrChannel, VideoFramesAreQueuedWhileThePoolKeepsOneAndDroppedOtherwise)
{
    ChannelFixture fixture(VyrFrameType::Video);
    std::vector<uint8_t> bytes;
    for (int32_t tag = 1; tag <= 5; ++tag) vyrtest::Append(bytes, vyrtest::VideoFrame(tag, 1000));
    fixture.Write(bytes);
    ASSERT_TRUE(fixture.Sync());
    EXPECT_EQ(fixture.Channel->ReadyFrameCount(), 3);
    // A zero-length wait shows that frames were signalled without blocking the test.
    EXPECT_TRUE(fixture.FrameReady->Wait(0ms));

    std::vector<std::unique_ptr<VyrFrame>> taken;
    while (auto frame = fixture.Channel->ReceiveFrame()) taken.push_back(std::move(frame));
    ASSERT_EQ(taken.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(taken[static_cast<size_t>(i)]->VideoInt1, i + 1);
        EXPECT_EQ(taken[static_cast<size_t>(i)]->Data->Length, 1000);
    }
    // While the owner holds all three, every further frame is dropped.
    fixture.Write(vyrtest::VideoFrame(6, 10));
    ASSERT_TRUE(fixture.Sync());
    EXPECT_EQ(fixture.Channel->ReadyFrameCount(), 0);

    // Only returned frames can be reused, so frame 7 is queued where frame 6 found none free.
    for (auto& frame : taken) fixture.Channel->ReturnFrame(std::move(frame));
    fixture.Write(vyrtest::VideoFrame(7, 10));
    ASSERT_TRUE(fixture.Sync());
    auto frame = fixture.Channel->ReceiveFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->VideoInt1, 7);
    fixture.Channel->ReturnFrame(std::move(frame));
}

// The video frame's bytes are still read past, so "after" is parsed in its place in the stream.
TEST(VyrChannel, AVideoFrameOnAMetadataChannelIsDroppedAndTheTextsAroundItAreHandled)
{
    ChannelFixture fixture(VyrFrameType::Metadata);
    std::vector<uint8_t> bytes = vyrtest::MetadataFrame("before");
    vyrtest::Append(bytes, vyrtest::VideoFrame(1, 500));
    vyrtest::Append(bytes, vyrtest::MetadataFrame("after"));
    fixture.Write(bytes);
    ASSERT_TRUE(fixture.Sync());
    EXPECT_EQ(fixture.Channel->ReadyFrameCount(), 0);
    EXPECT_EQ(fixture.TakeTexts(), (std::vector<std::string>{"before", "after"}));
}

TEST(VyrChannel, SendFiltersBySubscriptionAndSendsVideoInPreviewForm)
{
    ChannelFixture fixture(VyrFrameType::Video);
    auto video = MakeVideoFrame(10);
    // No video subscription yet, so the frame is filtered out and nothing is written.
    EXPECT_EQ(fixture.Channel->Send(*video), 0);

    const VyrMetadata item(R"(<é/>)");
    // 16 header bytes and the text's five UTF-8 bytes.
    EXPECT_EQ(fixture.Channel->Send(item), 16 + 5);
    // Reading exactly 21 bytes leaves the peer positioned at the start of the next frame.
    auto bytes = fixture.Pair.PeerRead(21);
    ASSERT_EQ(bytes.size(), 21u);
    EXPECT_EQ(bytes, vyrtest::MetadataFrame(R"(<é/>)"));

    fixture.WriteText(VyrControlTexts::SubscribeVideo);
    fixture.WriteText(VyrControlTexts::PreviewOn);
    ASSERT_TRUE(fixture.Sync());
    // The sent frame's length follows PreviewDataLength rather than the buffer's 10 bytes: 16 + 36
    // = 52 bytes, with 36 in the length field at offset 12.
    video->PreviewDataLength = 32 + 4;
    EXPECT_EQ(fixture.Channel->Send(*video), 16 + 36);
    bytes = fixture.Pair.PeerRead(52);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(ReadInt32(bytes, 12), 36);
    EXPECT_EQ(bytes[40] & 8, 8);

    // Metadata still goes out whole.
    EXPECT_EQ(fixture.Channel->Send(item), 21);
    EXPECT_EQ(fixture.Pair.PeerRead(21), vyrtest::MetadataFrame(R"(<é/>)"));
}

TEST(VyrChannel, AFrameOfExactlyTheLimitIsSentAndOneByteMoreIsNot)
{
    ChannelFixture fixture(VyrFrameType::Video);
    fixture.WriteText(VyrControlTexts::SubscribeVideo);
    ASSERT_TRUE(fixture.Sync());
    // A video frame adds 48 bytes to its payload: the 16-byte header and 32 more, the same 32 as
    // in the preview length above. So a payload of MaxFrameLength - 48 fills the limit exactly.
    auto tooLong = MakeVideoFrame(VyrConstants::MaxFrameLength - 48 + 1);
    EXPECT_EQ(fixture.Channel->Send(*tooLong), 0);
    auto largest = MakeVideoFrame(VyrConstants::MaxFrameLength - 48);
    EXPECT_EQ(fixture.Channel->Send(*largest), VyrConstants::MaxFrameLength);
    EXPECT_EQ(fixture.Pair.PeerRead(VyrConstants::MaxFrameLength).size(), static_cast<size_t>(VyrConstants::MaxFrameLength));
}

TEST(VyrChannel, TheSixtyFifthMetadataSendWhileSixtyFourAreInFlightIsDropped)
{
    // The large text is 8 MiB and the peer never reads, so it stays in flight. The 63 small ones
    // queue behind it for 64 in all, and the next send returns 0.
    ChannelFixture fixture(VyrFrameType::Metadata);
    // The peer reads nothing: the first, large text cannot be written at once and the others wait behind it.
    const VyrMetadata large(std::string(8 << 20, 'x'));
    EXPECT_GT(fixture.Channel->Send(large), 0);
    const VyrMetadata small("small");
    for (int i = 1; i < 64; ++i) EXPECT_EQ(fixture.Channel->Send(small), 21) << i;
    EXPECT_EQ(fixture.Channel->Send(small), 0);
}

TEST(VyrChannel, APeerCloseIsLoggedAndRaisesDisconnected)
{
    vyrtest::LogCapture log;
    ChannelFixture fixture(VyrFrameType::Metadata);
    // Closing the peer end makes the channel see the connection end, log it with Success,0, and
    // drop its socket.
    fixture.Pair.Peer.close();
    ASSERT_TRUE(fixture.Events.WaitFor(VyrEventType::Disconnected, 1));
    EXPECT_EQ(fixture.Channel->Socket(), nullptr);
    EXPECT_TRUE(log.WaitForLine("VyrChannel.Receive", "SocketClosing: Success,0"));
    // After the close a send finds no socket and sends nothing, yet reports the frame's length.
    EXPECT_EQ(fixture.Channel->Send(VyrMetadata("late")), 20);
}

// "before" is complete ahead of the bad frame, so it is queued before the failure closes the
// connection. The logged lengths show a 10 MiB video limit and a metadata limit of the 1 MiB
// buffer minus the 16-byte header.
TEST(VyrChannel, ProtocolFailuresCloseTheConnectionAtOnce)
{
    struct Case {
        VyrFrameType Kind;
        std::vector<uint8_t> Bytes;
        std::string Line;
    };
    const Case cases[] = {
        {VyrFrameType::Metadata, vyrtest::FrameBytes(1, 3, 0, 4, {'a', 'b', 'c', 'd'}),
         "ProtocolFailure: Invalid packet or unsupported frame type: Metadata, Video"},
        {VyrFrameType::Metadata, vyrtest::FrameBytes(1, 1, 0, -5, {}), "ProtocolFailure: Invalid frame length: -5 for frame type Metadata"},
        {VyrFrameType::Video, vyrtest::FrameBytes(1, 2, 0, 31, std::vector<uint8_t>(31, 0)),
         "ProtocolFailure: Invalid frame length: 31 for frame type Video"},
        {VyrFrameType::Video, vyrtest::FrameBytes(1, 2, 0, VyrConstants::MaxFrameLength - 15, {}),
         "ProtocolFailure: Invalid frame length: 10485745 for frame type Video"},
        {VyrFrameType::Audio, vyrtest::FrameBytes(1, 4, 0, INT32_MAX, {}),
         "ProtocolFailure: Invalid frame length: 2147483647 for frame type Audio"},
        {VyrFrameType::Metadata, vyrtest::FrameBytes(1, 1, 0, VyrConstants::ReceiveBufferSize - 15, {}),
         "ProtocolFailure: Invalid frame length: 1048561 for frame type Metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        vyrtest::LogCapture log;
        ChannelFixture fixture(c.Kind);
        std::vector<uint8_t> bytes = vyrtest::MetadataFrame("before");
        vyrtest::Append(bytes, c.Bytes);
        fixture.Write(bytes);
        ASSERT_TRUE(fixture.Events.WaitFor(VyrEventType::Disconnected, 1));
        // Failures are logged under "VyrReceive", while an ordinary close is logged under
        // "VyrChannel.Receive".
        EXPECT_TRUE(log.WaitForLine("VyrReceive", c.Line));
        EXPECT_TRUE(fixture.Pair.PeerSeesClose());
        EXPECT_EQ(fixture.TakeTexts(), std::vector<std::string>{"before"});
    }
}

TEST(VyrChannel, ABadVersionStallsTheStreamUntilTheBufferIsFullThenCloses)
{
    vyrtest::LogCapture log;
    ChannelFixture fixture(VyrFrameType::Metadata);
    // Version 2 is never consumed, so it and "never seen" stay in the buffer and the stream stalls
    // behind them.
    fixture.Write(vyrtest::FrameBytes(2, 1, 0, 4, {'a', 'b', 'c', 'd'}));
    fixture.WriteText("never seen");
    // Fill the rest of the one-megabyte receive buffer; the receive after that has no room.
    fixture.Write(std::vector<uint8_t>(VyrConstants::ReceiveBufferSize, 0));
    ASSERT_TRUE(fixture.Events.WaitFor(VyrEventType::Disconnected, 1));
    EXPECT_TRUE(log.WaitForLine("VyrChannel.Receive", "SocketClosing: Success,0"));
    EXPECT_TRUE(fixture.TakeTexts().empty());
}

// Release happens inside a callback on the receive thread. The text behind the tally is never
// queued, and release raises no Disconnected.
TEST(VyrChannel, ACallbackMayReleaseTheChannelOnItsReceiveThread)
{
    ChannelFixture fixture(VyrFrameType::Metadata);
    std::promise<void> released;
    fixture.Channel->Changed.Add([&](VyrChannel& channel, const VyrEventArgs& args) {
        if (args.Type != VyrEventType::TallyChanged) return;
        channel.Dispose();
        released.set_value();
    });
    std::vector<uint8_t> bytes = vyrtest::MetadataFrame(VyrControlTexts::TallyProgram);
    vyrtest::Append(bytes, vyrtest::MetadataFrame("after the release"));
    fixture.Write(bytes);
    ASSERT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fixture.Pair.PeerSeesClose());
    // After release the queue is ended, so nothing can be taken from it.
    EXPECT_EQ(fixture.Channel->ReceiveMetadata(), nullptr);
    EXPECT_EQ(fixture.Events.Count(VyrEventType::Disconnected), 0);
}

TEST(VyrChannel, ReleaseEndsTheQueuesButLeavesLoanedFramesUsable)
{
    ChannelFixture fixture(VyrFrameType::Video);
    std::vector<uint8_t> bytes;
    for (int32_t tag = 1; tag <= 2; ++tag) vyrtest::Append(bytes, vyrtest::VideoFrame(tag, 100));
    fixture.Write(bytes);
    ASSERT_TRUE(fixture.Sync());
    auto loaned = fixture.Channel->ReceiveFrame();
    ASSERT_TRUE(loaned);

    // A second CloseSocket and a Dispose after it are both accepted.
    fixture.Channel->CloseSocket();
    fixture.Channel->CloseSocket();
    fixture.Channel->Dispose();
    EXPECT_EQ(fixture.Events.Count(VyrEventType::Disconnected), 0);
    EXPECT_EQ(fixture.Channel->ReceiveFrame(), nullptr);
    // After release, a send reports 0, unlike the 20 reported after a peer close.
    EXPECT_EQ(fixture.Channel->Send(VyrMetadata("after release")), 0);
    EXPECT_EQ(loaned->Data->Length, 100);
    // A frame taken before release can still be read and returned, and returning nullptr is
    // accepted.
    fixture.Channel->ReturnFrame(std::move(loaned));
    fixture.Channel->ReturnFrame(nullptr);
}

// Receive, consumer and sender threads at once, as a receiver's connection runs them.
// Small frames are parsed out of the receive buffer, large ones read straight into their frames;
// either may wait for the owner to give a frame back.
class StreamingChannel : public ::testing::TestWithParam<size_t> {};

// The peer ends its stream with a redirect to "end", which stops the owner's loop. Frames may be
// dropped while the owner holds them, but tags must keep increasing and at most 300 arrive.
TEST_P(StreamingChannel, WhileTheOwnerTakesFramesAndSends)
{
    ChannelFixture fixture(VyrFrameType::Video);
    constexpr int Frames = 300;
    std::thread peer([&] {
        for (int32_t tag = 1; tag <= Frames; ++tag) fixture.Write(vyrtest::VideoFrame(tag, GetParam()));
        fixture.WriteText(R"(<VyrRedirect NewAddress="end" />)");
    });
    // Sends from a third thread overlap the receiving and the taking.
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i) fixture.Channel->Send(VyrMetadata("status"));
    });
    int taken = 0;
    int32_t lastTag = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fixture.Events.Count(VyrEventType::RedirectChanged) == 0 && std::chrono::steady_clock::now() < deadline) {
        // The 10 ms timeout makes the loop poll even if a signal came before the wait began.
        fixture.FrameReady->Wait(10ms);
        while (auto frame = fixture.Channel->ReceiveFrame()) {
            EXPECT_GT(frame->VideoInt1, lastTag);
            lastTag = frame->VideoInt1;
            ++taken;
            // Returning each frame at once keeps the pool supplied, so the parser rarely has to
            // wait or drop.
            fixture.Channel->ReturnFrame(std::move(frame));
        }
    }
    peer.join();
    sender.join();
    EXPECT_EQ(fixture.Events.Count(VyrEventType::RedirectChanged), 1);
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken, Frames);
}

// The same streaming test runs with payloads of 20,000 and 100,000 bytes.
INSTANTIATE_TEST_SUITE_P(VyrChannel, StreamingChannel, ::testing::Values(size_t{20000}, size_t{100000}));

#include "FrameBytes.h"
#include "detail/VyrChannelParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace libvyrnet;
using vyrtest::FrameBytes;

namespace {

// Records what the parser hands over: metadata texts, queued video/audio frames (kept on loan
// until Give back), and protocol failures.
struct RecordingSink : VyrChannelParser::Sink {
    std::vector<std::string> Texts;
    std::vector<std::unique_ptr<VyrFrame>> Queued;
    std::vector<std::string> Failures;

    bool ProcessMetadata(VyrFrame& frame) override
    {
        if (frame.FrameType() != VyrFrameType::Metadata) return false;
        Texts.emplace_back(reinterpret_cast<const char*>(frame.Data->Buffer.data()) + frame.Data->Offset,
                           static_cast<size_t>(frame.Data->Length));
        return true;
    }
    void QueueFrame(std::unique_ptr<VyrFrame> frame) override { Queued.push_back(std::move(frame)); }
    void ProtocolFailure(const std::string& text) override { Failures.push_back(text); }
    bool Stopped() override { return false; }
    // While set, a large frame that finds no free frame is kept, and a third text waits.
    bool Hold = false;
    bool HoldFrame() override { return Hold; }
    bool HoldText(int32_t) override { return Hold && Texts.size() >= 2; }
};

// Copies bytes into the parser's window and lets it consume them, as one receive would, or as
// receives in a row while the window is smaller.
bool Feed(VyrChannelParser& parser, RecordingSink& sink, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    do {
        const auto window = parser.Window();
        if (window.empty() && done < bytes.size()) {
            ADD_FAILURE() << "no room for the bytes left";
            return false;
        }
        const size_t count = std::min(bytes.size() - done, window.size());
        std::memcpy(window.data(), bytes.data() + done, count);
        if (!parser.Consume(static_cast<int32_t>(count), sink)) return false;
        done += count;
    } while (done < bytes.size());
    return true;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t to)
{
    return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(to));
}

} // namespace

TEST(VyrChannelParser, SeveralFramesInOneReceiveAreHandledInOrder)
{
    VyrChannelParser parser(4096, 1, 64);
    RecordingSink sink;
    auto bytes = vyrtest::MetadataFrame("first");
    vyrtest::Append(bytes, vyrtest::MetadataFrame("second"));
    vyrtest::Append(bytes, Slice(vyrtest::MetadataFrame("third"), 0, 10));
    EXPECT_TRUE(Feed(parser, sink, bytes));
    EXPECT_EQ(sink.Texts, (std::vector<std::string>{"first", "second"}));
    // The start of the third frame has been moved to the start of the buffer.
    EXPECT_EQ(parser.Held(), 10);
    EXPECT_EQ(Slice(std::vector<uint8_t>(parser.Window().data() - 10, parser.Window().data()), 0, 10),
              Slice(vyrtest::MetadataFrame("third"), 0, 10));
}

TEST(VyrChannelParser, TheBufferStaysSmallForTextsAndGrowsToItsFullSizeOnceAReceiveFillsIt)
{
    constexpr int32_t Full = 1 << 20;
    constexpr auto Small = static_cast<size_t>(VyrChannelParser::InitialBufferSize);
    VyrChannelParser parser(Full, 1, 64);
    RecordingSink sink;
    EXPECT_TRUE(Feed(parser, sink, vyrtest::MetadataFrame("greeting")));
    EXPECT_EQ(parser.Window().size(), Small);

    // A text longer than the small buffer: its first bytes fill it and the rest arrives behind them.
    const std::string text(3000, 't');
    auto bytes = vyrtest::MetadataFrame(text);
    vyrtest::Append(bytes, vyrtest::MetadataFrame("next"));
    std::memcpy(parser.Window().data(), bytes.data(), Small);
    EXPECT_TRUE(parser.Consume(static_cast<int32_t>(Small), sink));
    EXPECT_EQ(parser.Window().size(), static_cast<size_t>(VyrChannelParser::ReadLimit));
    EXPECT_TRUE(Feed(parser, sink, Slice(bytes, Small, bytes.size())));
    EXPECT_EQ(sink.Texts, (std::vector<std::string>{"greeting", text, "next"}));
}

// A stalled owner's backlog arrives at once when it takes again: it must pass through the first
// pages of a video connection's buffer, not spread over the whole buffer and keep it resident; a
// long text behind it grows the buffer only while it is read.
TEST(VyrChannelParser, ABacklogOfSmallFramesPassesThroughTheBuffersFirstPagesOnly)
{
    constexpr int32_t Full = 10 << 20;
    VyrChannelParser parser(Full, 4, 64);
    RecordingSink sink;
    std::vector<uint8_t> backlog;
    int32_t frames = 0;
    while (backlog.size() < (4u << 20)) vyrtest::Append(backlog, vyrtest::VideoFrame(frames++, 3840));
    vyrtest::Append(backlog, vyrtest::MetadataFrame("after the backlog"));
    const std::string text(600 * 1024, 't');
    vyrtest::Append(backlog, vyrtest::MetadataFrame(text));
    vyrtest::Append(backlog, vyrtest::MetadataFrame("last"));

    // Each receive takes all the window offers, as a socket with a backlog fills it.
    size_t done = 0;
    int32_t reach = 0;
    while (done < backlog.size()) {
        const auto window = parser.Window();
        ASSERT_FALSE(window.empty());
        const size_t count = std::min(backlog.size() - done, window.size());
        reach = std::max(reach, parser.Held() + static_cast<int32_t>(count));
        std::memcpy(window.data(), backlog.data() + done, count);
        ASSERT_TRUE(parser.Consume(static_cast<int32_t>(count), sink));
        done += count;
    }
    EXPECT_LE(reach, 1 << 20) << "bytes of the buffer a receive wrote";
    EXPECT_EQ(sink.Texts, (std::vector<std::string>{"after the backlog", text, "last"}));
    EXPECT_TRUE(sink.Failures.empty());
    // The long text needed a larger buffer while it was read, and no longer does.
    EXPECT_EQ(parser.BufferBytes(), VyrChannelParser::StandardSize);
}

TEST(VyrChannelParser, AFrameSplitOverThreeReceivesIsHandledOnItsLastByte)
{
    VyrChannelParser parser(4096, 1, 64);
    RecordingSink sink;
    const auto frame = vyrtest::MetadataFrame("split text");
    EXPECT_TRUE(Feed(parser, sink, Slice(frame, 0, 15)));
    EXPECT_TRUE(sink.Texts.empty());
    EXPECT_EQ(parser.Held(), 15);
    EXPECT_TRUE(Feed(parser, sink, Slice(frame, 15, 20)));
    EXPECT_TRUE(sink.Texts.empty());
    EXPECT_TRUE(Feed(parser, sink, Slice(frame, 20, frame.size())));
    EXPECT_EQ(sink.Texts, std::vector<std::string>{"split text"});
    EXPECT_EQ(parser.Held(), 0);
}

TEST(VyrChannelParser, MediaFramesAreQueuedWhileThePoolKeepsOneAndDroppedAfter)
{
    VyrChannelParser parser(1 << 20, 4, 64);
    RecordingSink sink;
    std::vector<uint8_t> bytes;
    for (int32_t tag = 1; tag <= 5; ++tag) vyrtest::Append(bytes, vyrtest::VideoFrame(tag, 100));
    vyrtest::Append(bytes, vyrtest::MetadataFrame("after"));
    EXPECT_TRUE(Feed(parser, sink, bytes));
    ASSERT_EQ(sink.Queued.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sink.Queued[static_cast<size_t>(i)]->VideoInt1, i + 1);
        EXPECT_EQ(sink.Queued[static_cast<size_t>(i)]->Data->Length, 100);
    }
    EXPECT_EQ(sink.Texts, std::vector<std::string>{"after"});
    EXPECT_EQ(parser.FramePool().Count(), 1);

    // A frame to be dropped still waits for all its bytes before the stream goes on.
    auto dropped = vyrtest::VideoFrame(6, 100);
    vyrtest::Append(dropped, vyrtest::MetadataFrame("later"));
    EXPECT_TRUE(Feed(parser, sink, Slice(dropped, 0, 90)));
    EXPECT_EQ(parser.Held(), 90);
    EXPECT_TRUE(Feed(parser, sink, Slice(dropped, 90, dropped.size())));
    EXPECT_EQ(sink.Texts, (std::vector<std::string>{"after", "later"}));
    ASSERT_EQ(sink.Queued.size(), 3u);

    // Once the owner gives one back, the next frame is queued whole in the frame that took the drops.
    parser.FramePool().Return(std::move(sink.Queued.front()));
    EXPECT_TRUE(Feed(parser, sink, vyrtest::VideoFrame(7, 200)));
    ASSERT_EQ(sink.Queued.size(), 4u);
    const VyrFrame& queued = *sink.Queued.back();
    EXPECT_EQ(queued.VideoInt1, 7);
    ASSERT_EQ(queued.Data->Length, 200);
    EXPECT_TRUE(std::all_of(queued.Data->Buffer.begin(), queued.Data->Buffer.begin() + 200, [](uint8_t b) { return b == 0x5A; }));
}

// Large video frames go straight into their frames: the receive window is the rest of the payload
// while one is incomplete, then only the headers of the next frame. Every byte goes through the
// window, as receives would bring them, in pieces of at most 40,000 bytes.
TEST(VyrChannelParser, LargeFramesAreReadIntoTheirPayloadsAndSmallOnesAroundThemStillArrive)
{
    constexpr size_t Payload = 100000;
    VyrChannelParser parser(1 << 20, 4, 64);
    RecordingSink sink;
    std::vector<uint8_t> bytes = vyrtest::VideoFrame(1, Payload);
    vyrtest::Append(bytes, vyrtest::MetadataFrame("between"));
    vyrtest::Append(bytes, vyrtest::VideoFrame(2, Payload));
    vyrtest::Append(bytes, vyrtest::VideoFrame(3, 100));
    vyrtest::Append(bytes, vyrtest::MetadataFrame("after"));
    size_t fed = 0;
    bool direct = false;
    while (fed < bytes.size()) {
        const auto window = parser.Window();
        ASSERT_FALSE(window.empty());
        if (parser.Held() == 0 && window.size() > 48 && window.size() < Payload + 1) direct = true;
        const size_t count = std::min({window.size(), bytes.size() - fed, size_t{40000}});
        std::memcpy(window.data(), bytes.data() + fed, count);
        ASSERT_TRUE(parser.Consume(static_cast<int32_t>(count), sink));
        fed += count;
    }
    EXPECT_TRUE(direct);
    EXPECT_EQ(sink.Texts, (std::vector<std::string>{"between", "after"}));
    ASSERT_EQ(sink.Queued.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        const VyrFrame& frame = *sink.Queued[static_cast<size_t>(i)];
        EXPECT_EQ(frame.VideoInt1, i + 1);
        const size_t length = i < 2 ? Payload : 100;
        ASSERT_EQ(frame.Data->Length, static_cast<int32_t>(length));
        EXPECT_TRUE(std::all_of(frame.Data->Buffer.begin(), frame.Data->Buffer.begin() + static_cast<ptrdiff_t>(length),
                                [](uint8_t b) { return b == 0x5A; }));
    }
    EXPECT_EQ(parser.Held(), 0);
}

// What finds no room waits, unread, while the sink holds it, and goes on once there is room or
// the sink lets it go.
TEST(VyrChannelParser, AFrameOrTextWithoutRoomWaitsWhileTheSinkHoldsIt)
{
    VyrChannelParser parser(1 << 20, 2, 64);
    RecordingSink sink;
    sink.Hold = true;
    auto feedAll = [&](const std::vector<uint8_t>& bytes) {
        for (size_t fed = 0; fed < bytes.size() && !parser.Waiting();) {
            const auto window = parser.Window();
            const size_t count = std::min(window.size(), bytes.size() - fed);
            std::memcpy(window.data(), bytes.data() + fed, count);
            ASSERT_TRUE(parser.Consume(static_cast<int32_t>(count), sink));
            fed += count;
        }
    };
    std::vector<uint8_t> frames = vyrtest::VideoFrame(1, 40000);
    vyrtest::Append(frames, vyrtest::VideoFrame(2, 40000));
    feedAll(frames);
    // Of a pool of two, one is queued and the other holds the second frame.
    ASSERT_EQ(sink.Queued.size(), 1u);
    EXPECT_TRUE(parser.Waiting());
    EXPECT_TRUE(parser.Consume(0, sink));
    EXPECT_TRUE(parser.Waiting());
    parser.FramePool().Return(std::move(sink.Queued.front()));
    sink.Queued.clear();
    EXPECT_TRUE(parser.Consume(0, sink));
    EXPECT_FALSE(parser.Waiting());
    ASSERT_EQ(sink.Queued.size(), 1u);
    EXPECT_EQ(sink.Queued.front()->VideoInt1, 2);

    // Let go, a frame that finds none free is dropped.
    sink.Hold = false;
    feedAll(vyrtest::VideoFrame(3, 40000));
    EXPECT_FALSE(parser.Waiting());
    EXPECT_EQ(sink.Queued.size(), 1u);

    std::vector<uint8_t> texts;
    for (const char* text : {"one", "two", "three"}) vyrtest::Append(texts, vyrtest::MetadataFrame(text));
    sink.Hold = true;
    feedAll(texts);
    EXPECT_TRUE(parser.Waiting());
    EXPECT_EQ(sink.Texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(parser.Held(), static_cast<int32_t>(vyrtest::MetadataFrame("three").size()));
    sink.Hold = false;
    EXPECT_TRUE(parser.Consume(0, sink));
    EXPECT_FALSE(parser.Waiting());
    EXPECT_EQ(sink.Texts, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(VyrChannelParser, ABadVersionIsNeverConsumed)
{
    VyrChannelParser parser(4096, 1, 64);
    RecordingSink sink;
    auto bytes = FrameBytes(2, 1, 0, 4, {'a', 'b', 'c', 'd'});
    vyrtest::Append(bytes, vyrtest::MetadataFrame("behind"));
    EXPECT_TRUE(Feed(parser, sink, bytes));
    EXPECT_TRUE(sink.Texts.empty());
    EXPECT_TRUE(sink.Failures.empty());
    EXPECT_EQ(parser.Held(), static_cast<int32_t>(bytes.size()));
}

TEST(VyrChannelParser, UnsupportedTypesAndImpossibleLengthsAreProtocolFailures)
{
    struct Case {
        uint8_t Type;
        int32_t Length;
        std::string Failure;
    };
    const Case cases[] = {
        {3, 4, "Invalid packet or unsupported frame type: Metadata, Video"},
        {0, 4, "Invalid packet or unsupported frame type: None"},
        {7, 4, "Invalid packet or unsupported frame type: Metadata, Video, Audio"},
        {9, 4, "Invalid packet or unsupported frame type: 9"},
        {1, -1, "Invalid frame length: -1 for frame type Metadata"},
        {2, 31, "Invalid frame length: 31 for frame type Video"},
        {4, 23, "Invalid frame length: 23 for frame type Audio"},
        {2, INT32_MIN, "Invalid frame length: -2147483648 for frame type Video"},
        {2, INT32_MAX, "Invalid frame length: 2147483647 for frame type Video"},
        {1, 4096 - 15, "Invalid frame length: 4081 for frame type Metadata"},
    };
    for (const Case& c : cases) {
        VyrChannelParser parser(4096, 1, 64);
        RecordingSink sink;
        EXPECT_FALSE(Feed(parser, sink, FrameBytes(1, c.Type, 0, c.Length, std::vector<uint8_t>(40, 0))));
        EXPECT_EQ(sink.Failures, std::vector<std::string>{c.Failure});
        EXPECT_TRUE(sink.Texts.empty());
    }

    // The largest frame that fits the buffer is still accepted.
    VyrChannelParser parser(4096, 1, 64);
    RecordingSink sink;
    EXPECT_TRUE(Feed(parser, sink, FrameBytes(1, 1, 0, 4096 - 16, std::vector<uint8_t>(4096 - 16, 'x'))));
    ASSERT_EQ(sink.Texts.size(), 1u);
    EXPECT_EQ(sink.Texts[0].size(), 4096u - 16);
}

// Receive path of a video connection against a truly plain reader on loopback. A peer pushes the
// same stream of 64 KiB or 1 MiB video frames once into a plain blocking socket that only reads it
// (its own socket, not on the library's event loop) and once into a VyrChannel whose owner takes
// and returns each frame at once. Only frames the owner took count for the channel. Also: the
// share of frames the owner got, allocations per frame once warm, and small metadata texts per
// second delivered to an owner that takes them as they come.
#include "BenchReport.h"
#include "FrameBytes.h"
#include "LoopbackPair.h"
#include "detail/VyrAutoResetEvent.h"
#include "detail/VyrChannel.h"
#include "detail/VyrConstants.h"
#include "VyrLibrary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

// Every allocation of the process is counted, so the channel's steady state can be shown to
// allocate nothing per frame.
static std::atomic<uint64_t> Allocations{0};

static void* CountedAllocation(std::size_t size)
{
    Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new(std::size_t size) { return CountedAllocation(size); }
void* operator new[](std::size_t size) { return CountedAllocation(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t StreamBytes = size_t{256} << 20;
// Frames the owner takes before the channel counts as warm (its frames have grown to the size).
constexpr uint64_t WarmFrames = 64;
const std::string EndText = R"(<VyrRedirect NewAddress="end" />)";
// Built once, so the peer allocates nothing while the channel's allocations are counted.
const std::vector<uint8_t> EndFrame = vyrtest::MetadataFrame(EndText);

// The frames of one pass, written back to back; the stream repeats it.
std::vector<uint8_t> Pass(size_t frameSize)
{
    std::vector<uint8_t> bytes;
    const size_t frames = std::max<size_t>(1, (size_t{8} << 20) / frameSize);
    for (size_t i = 0; i < frames; ++i) vyrtest::Append(bytes, vyrtest::VideoFrame(static_cast<int32_t>(i), frameSize));
    return bytes;
}

size_t Passes(const std::vector<uint8_t>& pass) { return (StreamBytes + pass.size() - 1) / pass.size(); }

// The plain reader: a blocking socket with the channel's socket receive buffer size reads the
// stream into a buffer as large as the channel's. Bytes per second.
double RunPlain(const std::vector<uint8_t>& pass)
{
    vyrbench::PlainListener listener;
    const int writer = vyrbench::ConnectLoopback(listener.Port);
    const int reader = listener.Accept();
    const int size = VyrConstants::MediaSocketReceiveBufferSize;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::vector<uint8_t> buffer(static_cast<size_t>(VyrConstants::MaxFrameLength));
    const size_t total = Passes(pass) * pass.size();

    const auto start = Clock::now();
    std::thread peer([&] {
        for (size_t i = 0; i < Passes(pass); ++i) vyrbench::WriteAll(writer, pass);
    });
    size_t got = 0;
    while (got < total) {
        const ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    peer.join();
    ::close(reader);
    ::close(writer);
    return static_cast<double>(got) / elapsed.count();
}

struct ChannelRun {
    double BytesPerSecond = 0;
    double DeliveredShare = 0;
    double AllocationsPerFrame = 0;
};

// A video channel whose owner takes every frame it is given and returns it at once. Bytes per
// second of the frames the owner took.
ChannelRun RunChannel(const std::vector<uint8_t>& pass, size_t frameSize)
{
    const size_t wireFrame = 16 + 32 + frameSize;
    const size_t sentFrames = Passes(pass) * (pass.size() / wireFrame);
    vyrtest::LoopbackPair pair;
    auto frameReady = std::make_shared<VyrAutoResetEvent>();
    auto channel = VyrChannel::Create(std::move(pair.Local), VyrFrameType::Video, frameReady, nullptr);
    std::atomic<bool> ended{false};
    channel->Changed.Add([&](VyrChannel&, const VyrEventArgs& args) {
        if (args.Type != VyrEventType::RedirectChanged) return;
        ended = true;
        frameReady->Set();
    });
    channel->StartReceive();

    std::atomic<bool> lastPass{false};
    const auto start = Clock::now();
    std::thread peer([&] {
        for (size_t i = 0; i < Passes(pass); ++i) {
            // Set before the last pass: the end text, which allocates like any ordinary text,
            // stays outside the counted stretch.
            if (i + 1 == Passes(pass)) lastPass = true;
            pair.PeerWrite(pass);
        }
        pair.PeerWrite(EndFrame);
    });
    uint64_t taken = 0;
    uint64_t warmAllocations = 0;
    uint64_t warmTaken = 0;
    uint64_t steadyAllocations = 0;
    uint64_t steadyTaken = 0;
    bool warm = false;
    bool counted = false;
    while (!ended.load()) {
        frameReady->Wait(std::chrono::milliseconds(50));
        while (auto frame = channel->ReceiveFrame()) {
            ++taken;
            channel->ReturnFrame(std::move(frame));
        }
        if (!warm && taken >= WarmFrames) {
            warm = true;
            warmAllocations = Allocations.load();
            warmTaken = taken;
        }
        if (warm && !counted && lastPass.load()) {
            counted = true;
            steadyAllocations = Allocations.load() - warmAllocations;
            steadyTaken = taken - warmTaken;
        }
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    peer.join();
    channel->Dispose();

    ChannelRun run;
    run.BytesPerSecond = static_cast<double>(taken * wireFrame) / elapsed.count();
    run.DeliveredShare = static_cast<double>(taken) / static_cast<double>(sentFrames);
    if (steadyTaken > 0) run.AllocationsPerFrame = static_cast<double>(steadyAllocations) / static_cast<double>(steadyTaken);
    return run;
}

// Texts per second the owner took out of a stream of small metadata texts.
double RunMetadata()
{
    constexpr int Texts = 200000;
    std::vector<uint8_t> stream;
    for (int i = 0; i < Texts; ++i)
        vyrtest::Append(stream, vyrtest::MetadataFrame(R"(<Status Value=")" + std::to_string(i % 100) + R"(" />)"));
    vyrtest::Append(stream, EndFrame);

    vyrtest::LoopbackPair pair;
    auto metadataReady = std::make_shared<VyrAutoResetEvent>();
    auto channel = VyrChannel::Create(std::move(pair.Local), VyrFrameType::Metadata, nullptr, metadataReady);
    std::atomic<bool> ended{false};
    channel->Changed.Add([&](VyrChannel&, const VyrEventArgs& args) {
        if (args.Type != VyrEventType::RedirectChanged) return;
        ended = true;
        metadataReady->Set();
    });
    channel->StartReceive();
    const auto start = Clock::now();
    std::thread peer([&] { pair.PeerWrite(stream); });
    uint64_t taken = 0;
    while (!ended.load()) {
        metadataReady->Wait(std::chrono::milliseconds(50));
        while (channel->ReceiveMetadata()) ++taken;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    peer.join();
    channel->Dispose();
    std::fprintf(stderr, "metadata: %llu of %d texts reached the owner\n", static_cast<unsigned long long>(taken), Texts);
    return static_cast<double>(taken) / elapsed.count();
}

} // namespace

int main()
{
    // The library ends in order before the program returns.
    libvyrnet::VyrLibrary library;
    constexpr double MiB = 1 << 20;
    double allocationsPerFrame = 0;
    // The side that goes first alternates between the two frame sizes.
    bool plainFirst = true;
    for (const size_t frameSize : {size_t{65536}, size_t{1} << 20}) {
        const std::vector<uint8_t> pass = Pass(frameSize);
        double plain = 0;
        ChannelRun channel;
        if (plainFirst) {
            plain = RunPlain(pass);
            channel = RunChannel(pass, frameSize);
        } else {
            channel = RunChannel(pass, frameSize);
            plain = RunPlain(pass);
        }
        plainFirst = !plainFirst;
        const std::string size = frameSize == 65536 ? "64 KiB" : "1 MiB";
        vyrbench::Report("receive " + size + " frames (bytes the owner took)", plain / MiB, channel.BytesPerSecond / MiB,
                         "MiB/s", "ratio >= 0.8");
        vyrbench::Report("receive " + size + " frames delivered to the owner", -1, 100 * channel.DeliveredShare, "%",
                         "product >= 95");
        allocationsPerFrame = std::max(allocationsPerFrame, channel.AllocationsPerFrame);
    }
    vyrbench::Report("receive allocations per frame once warm", -1, allocationsPerFrame, "allocs", "product <= 0");
    vyrbench::Report("metadata texts delivered to the owner", -1, RunMetadata(), "texts/s", "product >= 200000");
    return 0;
}

// Receive path of a video connection against a truly plain reader on loopback. A writer in a
// process of its own, as a sender is in real use, listens on a plain socket and pushes the same
// stream of 64 KiB or 1 MiB video frames into each connection made to it: once read by a plain
// blocking socket that only reads it (its own socket, not on the library's event loop), once by a
// VyrChannel whose owner takes and returns each frame at once. Both read the connecting end, with
// the channel's socket options. The two sides take turns, in rounds, and the side that goes first
// alternates from round to round and from run to run. Only frames the owner took count for the
// channel. Figures: bytes per second (wall clock), the receiving process's CPU seconds per GiB
// (the stable figure: the writer's CPU is another process's), its threads' waits per frame, the
// share of frames the owner got, allocations per frame once warm, and small metadata texts per
// second delivered to an owner that takes them as they come.
#include "BenchReport.h"
#include "FrameBytes.h"
#include "LoopbackPair.h"
#include "PeerProcess.h"
#include "detail/VyrAutoResetEvent.h"
#include "detail/VyrChannel.h"
#include "detail/VyrConstants.h"
#include "detail/VyrThreadPool.h"
#include "VyrLibrary.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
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
constexpr int Rounds = 4;
// Frames the owner takes before the channel counts as warm (its frames have grown to the size).
constexpr uint64_t WarmFrames = 64;
const std::string EndText = R"(<VyrRedirect NewAddress="end" />)";

size_t WireFrame(size_t frameSize) { return 16 + 32 + frameSize; }
size_t PassFrames(size_t frameSize) { return std::max<size_t>(1, (size_t{8} << 20) / frameSize); }
size_t Passes(size_t frameSize) { return (StreamBytes + PassFrames(frameSize) * WireFrame(frameSize) - 1) / (PassFrames(frameSize) * WireFrame(frameSize)); }
size_t SentFrames(size_t frameSize) { return Passes(frameSize) * PassFrames(frameSize); }

// The writer's side, run in its own process: a plain listener that, for each frame size it is
// given, accepts one connection, waits for the word to go, writes the stream of that size and the
// end text, and closes the connection once the reader has.
int Writer(const vyrtest::PeerProcess::Channel& parent)
{
    vyrbench::PlainListener listener;
    parent.Write(listener.Port);
    const std::vector<uint8_t> endFrame = vyrtest::MetadataFrame(EndText);
    uint64_t frameSize = 0;
    while (parent.Read(frameSize)) {
        std::vector<uint8_t> pass;
        for (size_t i = 0; i < PassFrames(frameSize); ++i)
            vyrtest::Append(pass, vyrtest::VideoFrame(static_cast<int32_t>(i), frameSize));
        const int fd = listener.Accept();
        uint64_t go = 0;
        if (!parent.Read(go)) return 0;
        for (size_t i = 0; i < Passes(frameSize); ++i) vyrbench::WriteAll(fd, pass);
        vyrbench::WriteAll(fd, endFrame);
        uint8_t scratch[256];
        while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
        }
        ::close(fd);
    }
    return 0;
}

// What one side cost in the receiving process over one stream.
struct Cost {
    double Seconds = 0;
    double CpuSeconds = 0;
    double Waits = 0;
    double Bytes = 0;
    double Frames = 0;

    Cost& operator+=(const Cost& other)
    {
        Seconds += other.Seconds;
        CpuSeconds += other.CpuSeconds;
        Waits += other.Waits;
        Bytes += other.Bytes;
        Frames += other.Frames;
        return *this;
    }
};

// Wall clock, this process's CPU time and its threads' waits (voluntary context switches) from
// Start to Stop.
class Meter {
public:
    void Start()
    {
        Wall = Clock::now();
        Cpu = CpuNow();
        Waits = WaitsNow();
    }
    Cost Stop(double bytes, double frames) const
    {
        Cost cost;
        cost.Seconds = std::chrono::duration<double>(Clock::now() - Wall).count();
        cost.CpuSeconds = CpuNow() - Cpu;
        cost.Waits = WaitsNow() - Waits;
        cost.Bytes = bytes;
        cost.Frames = frames;
        return cost;
    }

private:
    static double CpuNow()
    {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
    static double WaitsNow()
    {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // Only the waits: switches forced by other load say nothing about the receive path.
        return static_cast<double>(usage.ru_nvcsw);
    }

    Clock::time_point Wall;
    double Cpu = 0;
    double Waits = 0;
};

// A connection to the writer for a stream of the frame size, with the channel's socket options;
// the writer starts on Go.
class Stream {
public:
    Stream(const vyrtest::PeerProcess& writer, uint16_t port, size_t frameSize) : Writer(writer)
    {
        Writer.Write(frameSize);
        Fd = vyrbench::ConnectLoopback(port);
        const int on = 1;
        const int size = VyrConstants::MediaSocketReceiveBufferSize;
        ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    void Go() const { Writer.Write(1); }

    const vyrtest::PeerProcess& Writer;
    int Fd = -1;
};

// The plain reader: a blocking socket reads the stream into a buffer as large as the channel's.
Cost RunPlain(const vyrtest::PeerProcess& writer, uint16_t port, size_t frameSize)
{
    Stream stream(writer, port, frameSize);
    std::vector<uint8_t> buffer(static_cast<size_t>(VyrConstants::MaxFrameLength));
    const size_t total = SentFrames(frameSize) * WireFrame(frameSize) + vyrtest::MetadataFrame(EndText).size();
    Meter meter;
    meter.Start();
    stream.Go();
    size_t got = 0;
    while (got < total) {
        const ssize_t n = ::recv(stream.Fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const Cost cost = meter.Stop(static_cast<double>(got), static_cast<double>(got / WireFrame(frameSize)));
    ::close(stream.Fd);
    return cost;
}

struct ChannelRun {
    Cost Spent;
    double AllocationsPerFrame = 0;
};

// A video channel whose owner takes every frame it is given and returns it at once. Only the
// frames the owner took count.
ChannelRun RunChannel(const vyrtest::PeerProcess& writer, uint16_t port, size_t frameSize)
{
    Stream stream(writer, port, frameSize);
    asio::ip::tcp::socket socket(VyrThreadPool::Context());
    socket.assign(asio::ip::tcp::v4(), stream.Fd);
    auto frameReady = std::make_shared<VyrAutoResetEvent>();
    auto channel = VyrChannel::Create(std::move(socket), VyrFrameType::Video, frameReady, nullptr);
    std::atomic<bool> ended{false};
    channel->Changed.Add([&](VyrChannel&, const VyrEventArgs& args) {
        if (args.Type != VyrEventType::RedirectChanged) return;
        ended = true;
        frameReady->Set();
    });
    channel->StartReceive();

    // Counting stops two passes before the end: the end text allocates like any ordinary text.
    const uint64_t countedEnd = SentFrames(frameSize) - std::min(SentFrames(frameSize), 2 * PassFrames(frameSize));
    uint64_t taken = 0;
    uint64_t warmAllocations = 0;
    uint64_t warmTaken = 0;
    uint64_t steadyAllocations = 0;
    uint64_t steadyTaken = 0;
    bool warm = false;
    bool counted = false;
    Meter meter;
    meter.Start();
    stream.Go();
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
        if (warm && !counted && taken >= countedEnd) {
            counted = true;
            steadyAllocations = Allocations.load() - warmAllocations;
            steadyTaken = taken - warmTaken;
        }
    }
    ChannelRun run;
    run.Spent = meter.Stop(static_cast<double>(taken * WireFrame(frameSize)), static_cast<double>(taken));
    channel->Dispose();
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
    vyrtest::Append(stream, vyrtest::MetadataFrame(EndText));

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
    // Forked first, while this process runs one thread.
    vyrtest::PeerProcess writer(Writer);
    const auto port = static_cast<uint16_t>(writer.Read());
    // The library ends in order before the program returns.
    libvyrnet::VyrLibrary library;
    constexpr double MiB = 1 << 20;
    constexpr double GiB = 1 << 30;
    // scripts/bench.sh numbers its runs: the side that goes first alternates from run to run too.
    const char* run = std::getenv("VYR_BENCH_RUN");
    const int firstOrder = run ? std::atoi(run) % 2 : 0;
    double allocationsPerFrame = 0;
    for (const size_t frameSize : {size_t{65536}, size_t{1} << 20}) {
        Cost plain;
        Cost product;
        for (int round = 0; round < Rounds; ++round) {
            if ((round + firstOrder) % 2 == 0) {
                plain += RunPlain(writer, port, frameSize);
                const ChannelRun channel = RunChannel(writer, port, frameSize);
                product += channel.Spent;
                allocationsPerFrame = std::max(allocationsPerFrame, channel.AllocationsPerFrame);
            } else {
                const ChannelRun channel = RunChannel(writer, port, frameSize);
                product += channel.Spent;
                allocationsPerFrame = std::max(allocationsPerFrame, channel.AllocationsPerFrame);
                plain += RunPlain(writer, port, frameSize);
            }
        }
        const std::string size = frameSize == 65536 ? "64 KiB" : "1 MiB";
        vyrbench::Report("receive " + size + " frames (bytes the owner took)", plain.Bytes / plain.Seconds / MiB,
                         product.Bytes / product.Seconds / MiB, "MiB/s", "ratio >= 0.8");
        vyrbench::Report("receiver CPU per GiB, " + size + " frames (writer in its own process)",
                         plain.CpuSeconds / (plain.Bytes / GiB), product.CpuSeconds / (product.Bytes / GiB), "s/GiB",
                         "ratio <= 1.5");
        vyrbench::Report("receiver waits (voluntary context switches) per " + size + " frame", plain.Waits / plain.Frames,
                         product.Waits / product.Frames, "waits", "-");
        vyrbench::Report("receive " + size + " frames delivered to the owner", -1,
                         100 * product.Frames / static_cast<double>(Rounds * SentFrames(frameSize)), "%", "product >= 95");
    }
    vyrbench::Report("receive allocations per frame once warm", -1, allocationsPerFrame, "allocs", "product <= 0");
    vyrbench::Report("metadata texts delivered to the owner", -1, RunMetadata(), "texts/s", "product >= 200000");
    return 0;
}

// Receive path of a connection against a plain socket on loopback: a peer pushes video frames of
// 4 KiB, 64 KiB and 1 MiB into a VyrChannel whose owner takes and returns each one, and in the same
// run the same bytes go to a reader that only reads them. Prints bytes per second for both, their
// ratio, the channel's allocations per frame once warm, and metadata texts per second.
#include "FrameBytes.h"
#include "LoopbackPair.h"
#include "VyrAutoResetEvent.h"
#include "VyrChannel.h"
#include "VyrConstants.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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

constexpr size_t StreamBytes = size_t{512} << 20;
// Frames the owner takes before the channel counts as warm (its frames have grown to the size).
constexpr uint64_t WarmFrames = 256;
const std::string EndText = R"(<VyrRedirect NewAddress="end" />)";
// Built once, so the peer allocates nothing while the channel's allocations are counted.
const std::vector<uint8_t> EndFrame = vyrtest::MetadataFrame(EndText);

struct Result {
    std::vector<double> Plain;
    std::vector<double> Channel;
    std::vector<double> Ratio;
    // The largest seen over the repetitions.
    double AllocationsPerFrame = 0;
    double TakenShare = 0;
};
std::map<std::string, Result> Results;

// The frames of one pass, written back to back; the stream repeats it.
std::vector<uint8_t> Pass(size_t frameSize)
{
    std::vector<uint8_t> bytes;
    const size_t frames = std::max<size_t>(1, (size_t{8} << 20) / frameSize);
    for (size_t i = 0; i < frames; ++i) vyrtest::Append(bytes, vyrtest::VideoFrame(static_cast<int32_t>(i), frameSize));
    return bytes;
}

// Writes passes until at least StreamBytes have gone, then the end text. lastPass (when given) is
// set before the last pass: nothing but video frames can have reached the channel before it.
void PushStream(vyrtest::LoopbackPair& pair, const std::vector<uint8_t>& pass, bool endText,
                std::atomic<bool>* lastPass = nullptr)
{
    for (size_t sent = 0; sent < StreamBytes; sent += pass.size()) {
        if (lastPass && sent + pass.size() >= StreamBytes) lastPass->store(true);
        pair.PeerWrite(pass);
    }
    if (endText) pair.PeerWrite(EndFrame);
}

size_t StreamLength(const std::vector<uint8_t>& pass)
{
    return (StreamBytes + pass.size() - 1) / pass.size() * pass.size();
}

// The plain reader: a blocking socket with the channel's receive buffer size reads the stream
// into a buffer as large as the channel's. Returns bytes per second.
double RunPlainSocket(const std::vector<uint8_t>& pass)
{
    const size_t total = StreamLength(pass);
    std::vector<uint8_t> buffer(static_cast<size_t>(VyrConstants::MaxFrameLength));
    vyrtest::LoopbackPair pair;
    asio::ip::tcp::socket& reader = pair.Local;
    reader.set_option(asio::socket_base::receive_buffer_size(VyrConstants::MediaSocketReceiveBufferSize));
    const auto start = std::chrono::steady_clock::now();
    std::thread peer([&] { PushStream(pair, pass, false); });
    size_t got = 0;
    while (got < total) got += reader.read_some(asio::buffer(buffer));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    peer.join();
    return static_cast<double>(total) / elapsed.count();
}

struct ChannelRun {
    double BytesPerSecond = 0;
    double AllocationsPerFrame = 0;
    double TakenShare = 0;
};

// A video channel whose owner takes every frame it is given and returns it at once.
ChannelRun RunChannel(const std::vector<uint8_t>& pass, size_t frameSize)
{
    const size_t total = StreamLength(pass) + EndFrame.size();
    const size_t wireFrame = 16 + 32 + frameSize;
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

    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> lastPass{false};
    std::thread peer([&] { PushStream(pair, pass, true, &lastPass); });
    uint64_t taken = 0;
    // Allocations are counted from the owner's WarmFrames-th frame until the peer starts its
    // last pass, so the end text (which allocates like any ordinary text) stays outside.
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
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    peer.join();
    channel->Dispose();

    ChannelRun run;
    run.BytesPerSecond = static_cast<double>(total) / elapsed.count();
    run.TakenShare = static_cast<double>(taken) / static_cast<double>(StreamLength(pass) / wireFrame);
    if (steadyTaken > 0) run.AllocationsPerFrame = static_cast<double>(steadyAllocations) / static_cast<double>(steadyTaken);
    return run;
}

// Each repetition runs the plain reader and the channel back to back, so both see the same load
// on the machine and their ratio is taken within the pair.
void BM_Receive(benchmark::State& state)
{
    const auto frameSize = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> pass = Pass(frameSize);
    for (auto _ : state) {
        const double plain = RunPlainSocket(pass);
        const ChannelRun channel = RunChannel(pass, frameSize);
        state.SetIterationTime(static_cast<double>(StreamLength(pass)) / channel.BytesPerSecond);
        state.counters["plain_MiBps"] = plain / (1 << 20);
        state.counters["channel_MiBps"] = channel.BytesPerSecond / (1 << 20);
        state.counters["ratio"] = channel.BytesPerSecond / plain;
        state.counters["allocs_per_frame"] = channel.AllocationsPerFrame;
        state.counters["taken_share"] = channel.TakenShare;
        Result& result = Results[std::to_string(frameSize)];
        result.Plain.push_back(plain);
        result.Channel.push_back(channel.BytesPerSecond);
        result.Ratio.push_back(channel.BytesPerSecond / plain);
        result.AllocationsPerFrame = std::max(result.AllocationsPerFrame, channel.AllocationsPerFrame);
        result.TakenShare = channel.TakenShare;
    }
}

void BM_ChannelMetadata(benchmark::State& state)
{
    constexpr int Texts = 200000;
    std::vector<uint8_t> stream;
    for (int i = 0; i < Texts; ++i) vyrtest::Append(stream, vyrtest::MetadataFrame(R"(<Status Value=")" + std::to_string(i % 100) + R"(" />)"));
    vyrtest::Append(stream, EndFrame);
    uint64_t texts = 0;
    for (auto _ : state) {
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
        const auto start = std::chrono::steady_clock::now();
        std::thread peer([&] { pair.PeerWrite(stream); });
        uint64_t taken = 0;
        while (!ended.load()) {
            metadataReady->Wait(std::chrono::milliseconds(50));
            while (channel->ReceiveMetadata()) ++taken;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        peer.join();
        channel->Dispose();
        state.SetIterationTime(elapsed.count());
        texts += Texts;
        state.counters["taken_share"] = static_cast<double>(taken) / Texts;
        Result& result = Results["metadata"];
        result.Channel.push_back(Texts / elapsed.count());
        result.TakenShare = static_cast<double>(taken) / Texts;
    }
    state.SetItemsProcessed(static_cast<int64_t>(texts));
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

BENCHMARK(BM_Receive)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelMetadata)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nMedians of the repetitions (MiB/s); the ratio is the median of each repetition's own ratio\n");
    std::printf("%-10s %14s %14s %8s %18s %12s\n", "frame", "plain socket", "channel", "ratio", "allocs/frame warm",
                "frames taken");
    for (const size_t size : {size_t{4096}, size_t{65536}, size_t{1} << 20}) {
        const auto found = Results.find(std::to_string(size));
        if (found == Results.end()) continue;
        const Result& result = found->second;
        std::printf("%-10zu %14.1f %14.1f %8.3f %18.4f %11.0f%%\n", size, Median(result.Plain) / (1 << 20),
                    Median(result.Channel) / (1 << 20), Median(result.Ratio), result.AllocationsPerFrame,
                    100 * result.TakenShare);
    }
    const auto metadata = Results.find("metadata");
    if (metadata != Results.end())
        std::printf("metadata texts per second (about 30 bytes each): %.0f, taken by the owner: %.0f%%\n",
                    Median(metadata->second.Channel), 100 * metadata->second.TakenShare);
    return 0;
}

// A router soak on loopback: whether a process of receivers holds its memory steady. A child process
// plays the router and its sources: a few senders send video (25 frames a second, a large key
// frame every two seconds, the rest 8-120 KB) and audio (50 frames a second of 3,840 bytes) to
// whoever subscribes, and a router output's redirect is set to the next sender every few seconds.
// This process holds receivers of video, audio and metadata that follow the output, each taken
// from by a thread of its own that now and then stalls for a while, as a loaded machine does, so
// backlogs build up and pass. Resident memory is sampled each minute; the figure is its slope over
// the second half of the run (minutes 10-20 of the default 20), with no baseline.
// Environment: VYR_SOAK_MINUTES (20), VYR_SOAK_RECEIVERS (16), VYR_SOAK_SOURCES (4),
// VYR_SOAK_REROUTE_SECONDS (4).
#include "BenchReport.h"
#include "ResidentMemory.h"
#include "TestSenders.h"
#include "VyrBuffer.h"
#include "VyrFrame.h"
#include "VyrLibrary.h"
#include "VyrLogging.h"
#include "VyrMetadata.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "detail/VyrChannel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

using Clock = std::chrono::steady_clock;

int Setting(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

const int Minutes = Setting("VYR_SOAK_MINUTES", 20);
const int ReceiverCount = Setting("VYR_SOAK_RECEIVERS", 16);
const int SourceCount = Setting("VYR_SOAK_SOURCES", 4);
const int RerouteSeconds = Setting("VYR_SOAK_REROUTE_SECONDS", 4);

std::string UrlOf(uint16_t port) { return "vyr://127.0.0.1:" + std::to_string(port); }

void SendToSubscribers(const VyrSend& sender, VyrFrame& frame)
{
    const auto channels = sender.Channels();
    if (!channels) return;
    for (const auto& connection : *channels) connection.Channel->Send(frame);
}

std::unique_ptr<VyrFrame> MakeFrame(VyrFrameType type, int32_t payload)
{
    return std::make_unique<VyrFrame>(type, std::make_unique<VyrBuffer>(payload, false));
}

// The router and its sources, until the parent closes its end of the pipe.
void Router(int portsOut, int stopIn)
{
    libvyrnet::VyrLibrary library;
    VyrLogging::SetFilename("");
    vyrtest::TestSenders senders;
    const auto output = senders.Make();
    std::vector<std::shared_ptr<VyrSend>> sources;
    for (int i = 0; i < SourceCount; ++i) sources.push_back(senders.Make());
    const auto redirect = vyrtest::RedirectOf(output);
    redirect->SetRedirect(UrlOf(vyrtest::PortOf(*sources[0])));
    const uint16_t port = vyrtest::PortOf(*output);
    if (::write(portsOut, &port, sizeof port) != sizeof port) return;
    ::close(portsOut);

    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> videoSize(8 * 1024, 120 * 1024);
    const auto audio = MakeFrame(VyrFrameType::Audio, 3840);
    const auto key = MakeFrame(VyrFrameType::Video, 600 * 1024);
    std::vector<std::unique_ptr<VyrFrame>> delta;
    for (int i = 0; i < 64; ++i) delta.push_back(MakeFrame(VyrFrameType::Video, videoSize(random)));
    int target = 0;
    auto nextReroute = Clock::now() + std::chrono::seconds(RerouteSeconds);
    char ignored = 0;
    for (int tick = 0; ::read(stopIn, &ignored, 1) < 0; ++tick) {
        const auto start = Clock::now();
        for (const auto& source : sources) {
            SendToSubscribers(*source, *audio);
            if (tick % 2 == 0) SendToSubscribers(*source, tick % 100 == 0 ? *key : *delta[static_cast<size_t>(tick / 2) % delta.size()]);
        }
        if (start >= nextReroute) {
            target = (target + 1) % SourceCount;
            redirect->SetRedirect(UrlOf(vyrtest::PortOf(*sources[static_cast<size_t>(target)])));
            nextReroute = start + std::chrono::seconds(RerouteSeconds);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20));
    }
}

// Takes what its receiver gets; stalls for 0.2-2 s every 5-15 s.
void Consume(VyrReceive& receiver, int seed, const std::atomic<bool>& stop, std::atomic<long>& frames)
{
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> pause(200, 2000);
    std::uniform_int_distribution<int> gap(5000, 15000);
    auto nextStall = Clock::now() + std::chrono::milliseconds(gap(random));
    const VyrFrameType all = VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata;
    while (!stop.load()) {
        if (receiver.ReceiveInternal(all, 20).Frame) frames.fetch_add(1, std::memory_order_relaxed);
        if (Clock::now() < nextStall) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        nextStall = Clock::now() + std::chrono::milliseconds(gap(random));
    }
}

// Least-squares slope of the samples, per step.
double Slope(const std::vector<double>& samples)
{
    const double n = static_cast<double>(samples.size());
    double sumX = 0;
    double sumY = 0;
    double sumXY = 0;
    double sumXX = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double x = static_cast<double>(i);
        sumX += x;
        sumY += samples[i];
        sumXY += x * samples[i];
        sumXX += x * x;
    }
    return (n * sumXY - sumX * sumY) / (n * sumXX - sumX * sumX);
}

} // namespace

int main()
{
    // The router runs in a process of its own, forked before this one starts any thread.
    int ports[2];
    int stop[2];
    if (::pipe(ports) != 0 || ::pipe(stop) != 0) return 1;
    const pid_t router = ::fork();
    if (router == 0) {
        ::close(ports[0]);
        ::close(stop[1]);
        ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
        Router(ports[1], stop[0]);
        ::_exit(0);
    }
    ::close(ports[1]);
    ::close(stop[0]);
    uint16_t port = 0;
    if (::read(ports[0], &port, sizeof port) != sizeof port) return 1;

    int result = 0;
    {
        libvyrnet::VyrLibrary library;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
        VyrLogging::SetFilename("");
        std::vector<std::shared_ptr<VyrReceive>> receivers;
        std::vector<std::thread> consumers;
        std::atomic<bool> stopping{false};
        std::atomic<long> frames{0};
        for (int i = 0; i < ReceiverCount; ++i)
            receivers.push_back(VyrReceive::Create(UrlOf(port), VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata,
                                                   VyrPreferredVideoFormat{}, VyrReceiveFlags::None));
        for (int i = 0; i < ReceiverCount; ++i)
            consumers.emplace_back([&, i] { Consume(*receivers[static_cast<size_t>(i)], i + 1, stopping, frames); });

        std::vector<double> mebibytes;
        const auto start = Clock::now();
        for (int minute = 0; minute <= Minutes; ++minute) {
            std::this_thread::sleep_until(start + std::chrono::minutes(minute));
            mebibytes.push_back(static_cast<double>(vyrtest::ResidentKiB()) / 1024.0);
            std::fprintf(stderr, "minute %d: %.1f MiB resident, %ld frames taken\n", minute, mebibytes.back(), frames.load());
        }
        stopping = true;
        for (auto& consumer : consumers) consumer.join();
        for (const auto& receiver : receivers) receiver->Dispose();

        const std::vector<double> secondHalf(mebibytes.begin() + Minutes / 2, mebibytes.end());
        const std::string span = "minutes " + std::to_string(Minutes / 2) + "-" + std::to_string(Minutes);
        vyrbench::Report("receiver process resident memory slope, " + span, -1, Slope(secondHalf), "MiB/min", "<= 0.1");
        vyrbench::Report("receiver process resident memory at minute " + std::to_string(Minutes), -1, mebibytes.back(), "MiB", "-");
        if (frames.load() == 0) result = 1;
    }
    ::close(stop[1]);
    int status = 0;
    ::waitpid(router, &status, 0);
    return result;
}

// Switching receivers from one source to another on loopback: N receivers (1, 10, 100) connected to
// sender A, then A's redirect is set to sender B; the time until all N are connected to B, against
// the time to open N plain TCP connections to B in the same repetition. Prints both and their ratio.
// Run it inside the private network namespace (scripts/netns-run.sh): receivers find the senders by
// full name through the Avahi daemon.
#include "TestSenders.h"
#include "VyrAddress.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "VyrThreadPool.h"

#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

using Clock = std::chrono::steady_clock;

// Receivers ask for video so that the sender can tell them from redirect monitors, which take
// metadata alone.
constexpr int32_t VideoBits = 1 | 2;

constexpr auto Connections = vyrtest::SubscribedConnections;

// Polls the receivers the way a receiving application does between its receive calls: a
// receiver whose connect was refused or reset (the sender's listen queue is short) connects again.
template <typename Condition>
void WaitFor(Condition condition, const std::vector<std::shared_ptr<VyrReceive>>& receivers)
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Clock::now() > deadline) throw std::runtime_error("switch benchmark: condition not met in 60 s");
        for (const auto& receiver : receivers) receiver->CheckConnection();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Connection attempts the kernel dropped because a listener's accept queue was full, so far, in
// this network namespace: each costs the connecting side a SYN retransmission (1 s, then more).
long ListenOverflows()
{
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream nameWords(names);
        std::istringstream valueWords(values);
        std::string name;
        std::string value;
        while (nameWords >> name && valueWords >> value)
            if (name == "ListenOverflows") return std::stol(value);
    }
    return 0;
}

double PlainConnectSeconds(uint16_t port, int count)
{
    std::vector<asio::ip::tcp::socket> sockets;
    sockets.reserve(static_cast<size_t>(count));
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sockets.emplace_back(VyrThreadPool::Context());
        sockets.back().connect(target);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
    std::vector<double> Plain;
    std::vector<double> Switch;
    long PlainOverflows = 0;
    long SwitchOverflows = 0;
};
std::map<int, Figures> Results;

void BM_RedirectSwitch(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    auto a = VyrSend::Create("Switch A", VyrQuality::Default);
    auto b = VyrSend::Create("Switch B", VyrQuality::Default);
    const std::string nameB = b->Address()->ToString();
    const uint16_t portB = static_cast<uint16_t>(b->Address()->Port.load());
    Figures& figures = Results[count];

    for (auto _ : state) {
        std::vector<std::shared_ptr<VyrReceive>> receivers;
        for (int i = 0; i < count; ++i)
            receivers.push_back(VyrReceive::Create(a->Address()->ToString(), VyrFrameType::Video | VyrFrameType::Metadata,
                                                   VyrPreferredVideoFormat{}, VyrReceiveFlags::None));
        WaitFor([&] { return Connections(*a, VideoBits) == count; }, receivers);

        const long beforePlain = ListenOverflows();
        const double plain = PlainConnectSeconds(portB, count);
        figures.PlainOverflows += ListenOverflows() - beforePlain;
        WaitFor([&] { return Connections(*b, 0) == 0; }, {});

        auto redirect = std::make_shared<VyrRedirect>(a);
        a->Redirect = redirect;
        const long beforeSwitch = ListenOverflows();
        const auto start = Clock::now();
        redirect->SetRedirect(nameB);
        WaitFor([&] { return Connections(*b, VideoBits) == count; }, receivers);
        const double switched = std::chrono::duration<double>(Clock::now() - start).count();
        figures.SwitchOverflows += ListenOverflows() - beforeSwitch;
        state.SetIterationTime(switched);
        figures.Plain.push_back(plain);
        figures.Switch.push_back(switched);

        for (const auto& receiver : receivers) receiver->Dispose();
        a->Redirect = nullptr;
        redirect->Dispose();
        WaitFor([&] { return Connections(*a, 0) == 0 && Connections(*b, 0) == 0; }, {});
    }
    a->Dispose();
    b->Dispose();
}

BENCHMARK(BM_RedirectSwitch)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Medians over the repetitions; overflows are listen-queue drops per repetition.
    std::printf("\n%9s %14s %14s %8s %16s %16s\n", "receivers", "plain TCP ms", "switch ms", "ratio",
                "plain overflows", "switch overflows");
    for (const auto& [count, figures] : Results) {
        const double plain = Median(figures.Plain) * 1e3;
        const double switched = Median(figures.Switch) * 1e3;
        const double repetitions = static_cast<double>(figures.Plain.size());
        std::printf("%9d %14.3f %14.3f %8.2f %16.1f %16.1f\n", count, plain, switched, switched / plain,
                    static_cast<double>(figures.PlainOverflows) / repetitions,
                    static_cast<double>(figures.SwitchOverflows) / repetitions);
    }
    return 0;
}

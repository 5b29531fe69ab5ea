// Time from RegisterAddress in this process until another process sees the name: in the other
// process's registry (GetAddresses), and, as the baseline of the same run, in avahi-browse resolving
// it. Needs the daemon of the private network namespace:
//   scripts/netns-run.sh build/normal/bench/AvahiDiscoveryBench
#include "linux/VyrDiscoveryAvahi.h"

#include "ChildProcess.h"
#include "VyrAddress.h"
#include "VyrLibrary.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using libvyrnet::VyrAddress;
using libvyrnet::linux::VyrDiscoveryAvahi;
using vyrtest::ChildProcess;

namespace {

constexpr auto SeenTimeout = 20s;

// The other process's side: a registry of its own that prints every full name as it first appears.
int Watch()
{
    auto discovery = std::make_shared<VyrDiscoveryAvahi>();
    std::set<std::string> seen;
    std::cout << "ready" << std::endl;
    for (;;) {
        for (const auto& name : *discovery->GetAddresses()) {
            if (seen.insert(name).second) std::cout << "seen " << name << std::endl;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The publishing side: this process's registry, made once.
VyrDiscoveryAvahi& Publisher()
{
    static auto* discovery = new std::shared_ptr<VyrDiscoveryAvahi>(std::make_shared<VyrDiscoveryAvahi>());
    return **discovery;
}

std::string FreshName()
{
    static int counter = 0;
    return "b" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A watcher process and how it shows that it has seen a given source name.
struct Watcher {
    std::unique_ptr<ChildProcess> Process;
    std::string (*SeenLine)(const std::string& fullName, const std::string& name);
};

// Mean times until seen, for the ratio printed at the end of the run.
double AvahiBrowseMeanSeconds = 0;
double RegistryMeanSeconds = 0;

// Registers a fresh source and times until the watcher reports it; then withdraws it. Returns the
// mean time.
double TimeUntilSeen(benchmark::State& state, Watcher& watcher)
{
    double total = 0;
    for (auto _ : state) {
        const auto address = std::make_shared<VyrAddress>("BENCH", FreshName(), 6400);
        const std::string line = watcher.SeenLine(address->ToString(), address->Name);
        const auto start = std::chrono::steady_clock::now();
        if (!Publisher().RegisterAddress(address)) throw std::runtime_error("RegisterAddress failed");
        if (!watcher.Process->WaitForLine(line, SeenTimeout)) {
            state.SkipWithError("the watcher did not see the source in time");
            return 0;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
        Publisher().DeregisterAddress(address);
    }
    return total / static_cast<double>(state.iterations());
}

Watcher& RegistryWatcher()
{
    static Watcher watcher = [] {
        Watcher w{std::make_unique<ChildProcess>(std::vector<std::string>{"/proc/self/exe", "--watch"}),
                  [](const std::string& fullName, const std::string&) { return "seen " + fullName; }};
        // /proc/self/exe is resolved in the child, which is this very program.
        if (!w.Process->WaitForLine("ready", SeenTimeout)) throw std::runtime_error("watcher did not start");
        return w;
    }();
    return watcher;
}

Watcher& AvahiBrowseWatcher()
{
    static Watcher watcher{std::make_unique<ChildProcess>(std::vector<std::string>{"avahi-browse", "-rp", "_vyr._tcp"}),
                           // A resolved line: the escaped instance name's closing parenthesis, then
                           // type and domain and the resolved fields after them.
                           [](const std::string&, const std::string& name) {
                               return name + "\\041;_vyr._tcp;local;";
                           }};
    return watcher;
}

// Warm-up outside the timing: both watchers browse before the first measured registration.
void WarmUp(Watcher& watcher)
{
    const auto address = std::make_shared<VyrAddress>("BENCH", FreshName(), 6400);
    Publisher().RegisterAddress(address);
    if (!watcher.Process->WaitForLine(watcher.SeenLine(address->ToString(), address->Name), SeenTimeout)) {
        throw std::runtime_error("warm-up source not seen");
    }
    Publisher().DeregisterAddress(address);
}

void BM_AvahiBrowseResolves(benchmark::State& state)
{
    WarmUp(AvahiBrowseWatcher());
    AvahiBrowseMeanSeconds = TimeUntilSeen(state, AvahiBrowseWatcher());
}

void BM_RegistryInOtherProcessLists(benchmark::State& state)
{
    WarmUp(RegistryWatcher());
    RegistryMeanSeconds = TimeUntilSeen(state, RegistryWatcher());
}

BENCHMARK(BM_AvahiBrowseResolves)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RegistryInOtherProcessLists)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    // The library ends in order before the program returns.
    libvyrnet::VyrLibrary library;
    if (argc > 1 && std::strcmp(argv[1], "--watch") == 0) return Watch();
    if (!std::getenv("VYR_NETNS")) {
        std::cerr << "run through scripts/netns-run.sh: it needs the namespace's avahi-daemon\n";
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (AvahiBrowseMeanSeconds > 0 && RegistryMeanSeconds > 0) {
        std::cout << "registry in another process / avahi-browse: " << RegistryMeanSeconds * 1000 << " ms / "
                  << AvahiBrowseMeanSeconds * 1000 << " ms = " << RegistryMeanSeconds / AvahiBrowseMeanSeconds << "\n";
    }
    return 0;
}

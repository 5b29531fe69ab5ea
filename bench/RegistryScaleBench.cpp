// The registry with thousands of sources, each figure from one fresh process per run:
// - filling it: the processor time per source of 8,000 sources (half registered here, half discovered) against
//   the baseline of 2,000 in the same run, the two sizes alternating, five fills of each;
// - the longest look-up by full name, from another thread, while 3,000 discovered names sit in the
//   Avahi back-end and no daemon runs (its retry walks the local sources every 2 s), against the
//   baseline of the plain registry holding the same names, for 5 s each, the two alternating;
// - the documents a discovery server sends: of 20,000 sent by a plain blocking server on loopback,
//   how many names the client enters into the Avahi back-end's registry (no daemon running).
// Needs no daemon: scripts/bench.sh runs it with no system bus reachable.
#include "BenchReport.h"
#include "FrameBytes.h"
#include "VyrAddress.h"
#include "VyrDiscovery.h"
#include "VyrLibrary.h"
#include "VyrLogging.h"
#include "detail/VyrDiscoveryClient.h"
#include "linux/VyrDiscoveryAvahi.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SmallFill = 2000;
constexpr int LargeFill = 8000;
// Each size filled this often per run, the two alternating; the fastest fill of each counts, the
// one the other programs on the machine disturbed least.
constexpr int FillRounds = 5;
constexpr int ListedNames = 3000;
constexpr auto LookUpSpan = 5s;
constexpr int ServerDocuments = 20000;

double Fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

bool EvenRun()
{
    const char* run = std::getenv("VYR_BENCH_RUN");
    return run && std::atoi(run) % 2 == 0;
}

std::string RemoteName(int i) { return "REMOTE" + std::to_string(i % 7) + " (Cam " + std::to_string(i) + ")"; }

// The calling thread's processor time: what filling costs, whatever else the machine runs.
std::chrono::duration<double, std::micro> ThreadTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Microseconds of processor time per source to fill a fresh plain registry with `count` sources.
double FillMicrosecondsPerSource(int count)
{
    auto registry = std::make_shared<VyrDiscovery>();
    const std::vector<asio::ip::address> ip{asio::ip::make_address("10.1.2.3")};
    const auto start = ThreadTime();
    for (int i = 0; i < count; i += 2) {
        registry->RegisterAddress(std::make_shared<VyrAddress>("HERE", "Out " + std::to_string(i), 6400 + i % 1000));
        registry->UpdateDiscoveredEntry(RemoteName(i), 7000 + i % 1000, ip);
    }
    const auto spent = ThreadTime() - start;
    if (registry->GetAddresses()->size() != static_cast<size_t>(count)) std::fprintf(stderr, "fill incomplete\n");
    registry->Dispose();
    return spent.count() / count;
}

// The longest single FindByFullName, in milliseconds, over LookUpSpan.
double LongestLookUpMilliseconds(VyrDiscovery& registry)
{
    const std::vector<asio::ip::address> ip{asio::ip::make_address("10.1.2.3")};
    for (int i = 0; i < ListedNames; ++i) registry.UpdateDiscoveredEntry(RemoteName(i), 7000, ip);
    double longest = 0;
    const auto end = Clock::now() + LookUpSpan;
    int i = 0;
    while (Clock::now() < end) {
        const std::string name = RemoteName(i++ % ListedNames);
        const auto start = Clock::now();
        if (!registry.FindByFullName(name)) std::fprintf(stderr, "look-up missed %s\n", name.c_str());
        const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
        longest = std::max(longest, spent.count());
        std::this_thread::sleep_for(100us);
    }
    return longest;
}

double PlainLongestLookUp()
{
    auto registry = std::make_shared<VyrDiscovery>();
    const double longest = LongestLookUpMilliseconds(*registry);
    registry->Dispose();
    return longest;
}

double AvahiLongestLookUp()
{
    auto registry = std::make_shared<linux::VyrDiscoveryAvahi>();
    // A source of this process: the retry publishes nothing without the daemon but visits it.
    registry->RegisterAddress(std::make_shared<VyrAddress>("HERE", "Out 1", 6400));
    const double longest = LongestLookUpMilliseconds(*registry);
    registry->Dispose();
    return longest;
}

// Names the client entered into a registry of the Avahi back-end, of ServerDocuments sent.
size_t ServerNamesRegistered()
{
    vyrbench::PlainListener listener;
    auto registry = std::make_shared<linux::VyrDiscoveryAvahi>();
    auto client = std::make_shared<VyrDiscoveryClient>("vyr://127.0.0.1:" + std::to_string(listener.Port), registry.get());
    const int connection = listener.Accept();
    const auto start = Clock::now();
    for (int i = 0; i < ServerDocuments; ++i) {
        VyrAddress address("SERVER" + std::to_string(i % 7), "Cam " + std::to_string(i), 7000 + i % 1000);
        address.AddAddress(asio::ip::make_address("10.1.2.3"));
        vyrbench::WriteAll(connection, vyrtest::MetadataFrame(address.ToXML()));
    }
    const std::chrono::duration<double> sending = Clock::now() - start;
    // What is still queued on the way gets its time; the count then stops growing.
    const auto deadline = Clock::now() + 30s;
    size_t registered = 0;
    while (Clock::now() < deadline && (registered = registry->GetAddresses()->size()) < ServerDocuments)
        std::this_thread::sleep_for(50ms);
    std::fprintf(stderr, "server: %d documents sent in %.2f s, %zu names registered\n", ServerDocuments,
                 sending.count(), registered);
    client->Dispose();
    ::close(connection);
    registry->Dispose();
    return registered;
}

} // namespace

int main()
{
    // No daemon is reached from here, whatever runs on the machine.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    VyrLibrary library;
    VyrLogging::SetFilename("");

    // Untimed: the culture's collator and the log are made, and the heap grown to the largest fill
    // and kept, before the first timed source; the page faults of a heap growing for the first
    // time would otherwise count against whichever size comes first.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    FillMicrosecondsPerSource(LargeFill);
    const bool smallFirst = !EvenRun();
    std::vector<double> small;
    std::vector<double> large;
    for (int round = 0; round < FillRounds; ++round) {
        if (smallFirst) small.push_back(FillMicrosecondsPerSource(SmallFill));
        large.push_back(FillMicrosecondsPerSource(LargeFill));
        if (!smallFirst) small.push_back(FillMicrosecondsPerSource(SmallFill));
    }
    vyrbench::Report("registry fill, per source: 8,000 vs 2,000 sources", Fastest(small), Fastest(large), "us",
                     "ratio <= 1.5");

    double plain = 0;
    double avahi = 0;
    if (smallFirst) plain = PlainLongestLookUp();
    avahi = AvahiLongestLookUp();
    if (!smallFirst) plain = PlainLongestLookUp();
    vyrbench::Report("longest look-up, 3,000 names, no daemon: Avahi back-end vs plain registry", plain, avahi, "ms",
                     "<= 20");

    vyrbench::Report("server documents registered of 20,000 sent", ServerDocuments,
                     static_cast<double>(ServerNamesRegistered()), "names", "ratio >= 1");
    return 0;
}

// A router output re-routed back to back while receivers follow it, on loopback: 100 receivers of
// video, audio and metadata are given the output's vyr:// URL, the output's redirect sends them
// to one of four senders, and once all are there the redirect is set again and again without a
// pause. Nobody polls the receivers. Figures: how many of them are on the last target (listed by
// it with both subscriptions processed) 5 s after the last re-route, the time until all are,
// against the time of as many plain blocking connects to a plain listener, and the most
// descriptors the process held meanwhile. One configuration per process (a fresh descriptor
// limit): "RedirectBurstBench LIMIT REROUTES"; without arguments the program runs itself at the
// common limit of 1,024 with 20 re-routes and at 20,000 with 200.
#include "BenchReport.h"
#include "TestSenders.h"
#include "VyrLibrary.h"
#include "VyrLogging.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Receivers = 100;
constexpr int Targets = 4;
constexpr int32_t VideoBits = 1 | 2;
constexpr int32_t AudioBits = 4;
constexpr auto Arrival = std::chrono::seconds(5);
constexpr auto Deadline = std::chrono::seconds(30);

std::string UrlOf(const VyrSend& sender) { return "vyr://127.0.0.1:" + std::to_string(vyrtest::PortOf(sender)); }

int OpenDescriptors()
{
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (const dirent* entry = folder ? ::readdir(folder) : nullptr)
        if (entry->d_name[0] != '.') ++count;
    if (folder) ::closedir(folder);
    return count;
}

int OnTarget(const VyrSend& target)
{
    return std::min(vyrtest::SubscribedConnections(target, VideoBits), vyrtest::SubscribedConnections(target, AudioBits));
}

// Seconds until all receivers are on the target, or -1 at the deadline; peak takes the most
// descriptors seen meanwhile.
double WaitAllOn(const VyrSend& target, Clock::time_point start, int& peak, int* withinArrival)
{
    bool counted = false;
    while (true) {
        peak = std::max(peak, OpenDescriptors());
        const int on = OnTarget(target);
        const Clock::duration passed = Clock::now() - start;
        if (withinArrival && !counted && passed >= Arrival) {
            *withinArrival = on;
            counted = true;
        }
        if (on == Receivers) {
            if (withinArrival && !counted) *withinArrival = on;
            return std::chrono::duration<double>(passed).count();
        }
        if (passed > Deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

double PlainConnectSeconds(int count)
{
    vyrbench::PlainListener listener;
    std::vector<int> sockets;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sockets.push_back(vyrbench::ConnectLoopback(listener.Port));
        sockets.push_back(listener.Accept());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const int fd : sockets) ::close(fd);
    return seconds;
}

int RunOne(rlim_t limit, int reroutes)
{
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = std::min(limit, descriptors.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    libvyrnet::VyrLibrary library;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    if (const char* log = std::getenv("VYR_BENCH_LOG"); log && std::string(log) == "off") VyrLogging::SetFilename("");
    vyrtest::TestSenders senders;
    const auto output = senders.Make();
    std::vector<std::shared_ptr<VyrSend>> targets;
    for (int i = 0; i < Targets; ++i) targets.push_back(senders.Make());
    const auto redirect = vyrtest::RedirectOf(output);
    redirect->SetRedirect(UrlOf(*targets[0]));

    std::vector<std::shared_ptr<VyrReceive>> receivers;
    for (int i = 0; i < Receivers; ++i)
        receivers.push_back(VyrReceive::Create(UrlOf(*output), VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata,
                                               VyrPreferredVideoFormat{}, VyrReceiveFlags::None));
    int peak = 0;
    if (WaitAllOn(*targets[0], Clock::now(), peak, nullptr) < 0) {
        std::fprintf(stderr, "burst: receivers never reached the first target\n");
        return 1;
    }
    const int settled = OpenDescriptors();

    const int last = reroutes % Targets == 0 ? 1 : reroutes % Targets;
    for (int i = 1; i <= reroutes; ++i) redirect->SetRedirect(UrlOf(*targets[i == reroutes ? last : i % Targets]));
    const auto start = Clock::now();
    peak = 0;
    int within = 0;
    const double seconds = WaitAllOn(*targets[last], start, peak, &within);
    const int stuck = Receivers - OnTarget(*targets[last]);
    std::fprintf(stderr, "limit %d, %d re-routes: %d of %d on the last target within 5 s, %d not there at %.0f s, "
                 "%d descriptors settled, %d at most\n",
                 static_cast<int>(limit), reroutes, within, Receivers, stuck,
                 std::chrono::duration<double>(Clock::now() - start).count(), settled, peak);

    const double baseline = PlainConnectSeconds(2 * Receivers);
    const std::string name = std::to_string(Receivers) + " receivers, " + std::to_string(reroutes) + " re-routes, limit " +
                             std::to_string(static_cast<int>(limit));
    vyrbench::Report(name + ": on last target within 5 s", -1, within, "receivers", ">= 100");
    vyrbench::Report(name + ": all on last target", baseline * 1e3, seconds < 0 ? 1e9 : seconds * 1e3, "ms", "-");
    vyrbench::Report(name + ": peak descriptors per receiver", -1, static_cast<double>(peak) / Receivers, "fds", "-");
    for (const auto& receiver : receivers) receiver->Dispose();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3) return RunOne(static_cast<rlim_t>(std::atol(argv[1])), std::atoi(argv[2]));
    int failed = 0;
    for (const auto& [limit, reroutes] : {std::pair{"1024", "20"}, std::pair{"20000", "200"}}) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", argv[0], limit, reroutes, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
    }
    return failed;
}

// Switching receivers from one source to another on loopback: N receivers (1, 10, 100) connected to
// sender A, then A's redirect is set to sender B; the time until all N are connected to B (listed by
// B with their subscription processed), against the time for N plain blocking TCP connects to a
// plain listener of this program's own (accept loop on its own thread, maximum backlog) until all N
// are accepted. Each side starts from idle, as a router's operator switches: 50 ms pass without
// work before it, so the library's pool threads (and the plain accept thread) are asleep. Nobody
// polls the receivers: they have to get there by themselves. Sources are named
// by vyr:// URLs, so no DNS-SD is needed. Prints one BENCH line per figure (see the bench contract);
// everything else goes to standard error, with the CPU time and thread wake-ups of each side per
// connection. VYR_BENCH_LOG=off runs the switches with the log off.
#include "BenchReport.h"
#include "TestSenders.h"
#include "VyrAddress.h"
#include "VyrLibrary.h"
#include "VyrLogging.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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
constexpr auto Deadline = std::chrono::seconds(60);
// Quiet before each timed side: long enough for every thread to have gone to sleep.
constexpr auto IdlePause = std::chrono::milliseconds(50);

constexpr auto Connections = vyrtest::SubscribedConnections;

// Observes, never acts: waits until the condition holds; false at the deadline.
template <typename Condition>
bool WaitFor(Condition condition)
{
    const auto deadline = Clock::now() + Deadline;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// Connection attempts the kernel dropped because a listener's accept queue was full, so far.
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

// Process CPU time and context switches per thread name (the pool's threads carry the program's
// own name, as does the main thread, which mostly sleeps in WaitFor).
struct Usage {
    double CpuSeconds = 0;
    std::map<std::string, long> Wakeups;

    static Usage Now()
    {
        Usage usage;
        rusage self{};
        ::getrusage(RUSAGE_SELF, &self);
        usage.CpuSeconds = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) * 1e-6;
        usage.Wakeups = vyrbench::ContextSwitchesByThread();
        return usage;
    }

    void Print(const char* side, int count) const
    {
        const Usage now = Now();
        std::fprintf(stderr, "%s %d: %.1f us CPU per connection", side, count, (now.CpuSeconds - CpuSeconds) * 1e6 / count);
        for (const auto& [name, switches] : now.Wakeups)
            std::fprintf(stderr, ", %s %.2f", name.c_str(),
                         static_cast<double>(switches - (Wakeups.count(name) ? Wakeups.at(name) : 0)) / count);
        std::fprintf(stderr, " context switches\n");
    }
};

void Check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("switch benchmark: ") + what);
}

// A plain listener with the maximum backlog and a blocking accept loop on its own thread.
class PlainListener {
public:
    PlainListener()
    {
        Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        Check(Listener >= 0, "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(::bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        Check(::listen(Listener, SOMAXCONN) == 0, "listen");
        socklen_t length = sizeof address;
        Check(::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
        Port = ntohs(address.sin_port);
        Acceptor = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "plain-accept");
            AcceptLoop();
        });
    }

    ~PlainListener()
    {
        Stopping = true;
        ::shutdown(Listener, SHUT_RDWR);
        Acceptor.join();
        ::close(Listener);
        CloseAccepted();
    }

    // Time for count blocking connects until the accept loop has taken all of them.
    double ConnectSeconds(int count)
    {
        std::vector<int> sockets;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(Port);
        const int before = Accepted.load();
        std::this_thread::sleep_for(IdlePause);
        const Usage usage = Usage::Now();
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            Check(socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0, "connect");
            sockets.push_back(socket);
        }
        Check(WaitFor([&] { return Accepted.load() - before == count; }), "plain accepts");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        usage.Print("plain", count);
        for (const int socket : sockets) ::close(socket);
        CloseAccepted();
        return seconds;
    }

private:
    void AcceptLoop()
    {
        while (!Stopping) {
            const int socket = ::accept(Listener, nullptr, nullptr);
            if (socket < 0) continue;
            std::scoped_lock lock(AcceptedLock);
            AcceptedSockets.push_back(socket);
            ++Accepted;
        }
    }

    void CloseAccepted()
    {
        std::scoped_lock lock(AcceptedLock);
        for (const int socket : AcceptedSockets) ::close(socket);
        AcceptedSockets.clear();
    }

    int Listener = -1;
    uint16_t Port = 0;
    std::atomic<bool> Stopping{false};
    std::atomic<int> Accepted{0};
    std::mutex AcceptedLock;
    std::vector<int> AcceptedSockets;
    std::thread Acceptor;
};

std::string UrlOf(const VyrSend& sender) { return "vyr://127.0.0.1:" + std::to_string(vyrtest::PortOf(sender)); }

// Time from A's SetRedirect until all count receivers are connected to B.
double SwitchSeconds(const std::shared_ptr<VyrSend>& a, const std::shared_ptr<VyrSend>& b, int count)
{
    std::vector<std::shared_ptr<VyrReceive>> receivers;
    for (int i = 0; i < count; ++i)
        receivers.push_back(VyrReceive::Create(UrlOf(*a), VyrFrameType::Video | VyrFrameType::Metadata,
                                               VyrPreferredVideoFormat{}, VyrReceiveFlags::None));
    Check(WaitFor([&] { return Connections(*a, VideoBits) == count; }), "receivers on A");

    auto redirect = std::make_shared<VyrRedirect>(a);
    a->Redirect = redirect;
    const long overflows = ListenOverflows();
    std::this_thread::sleep_for(IdlePause);
    const Usage usage = Usage::Now();
    const auto start = Clock::now();
    redirect->SetRedirect(UrlOf(*b));
    const bool arrived = WaitFor([&] { return Connections(*b, VideoBits) == count; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    usage.Print("switch", count);
    std::fprintf(stderr, "switch %d: %d of %d on B, %ld listen overflows\n", count, Connections(*b, VideoBits), count,
                 ListenOverflows() - overflows);
    Check(arrived, "receivers on B");

    for (const auto& receiver : receivers) receiver->Dispose();
    a->Redirect = nullptr;
    redirect->Dispose();
    Check(WaitFor([&] { return Connections(*a, 0) == 0 && Connections(*b, 0) == 0; }), "release");
    return seconds;
}

} // namespace

int main()
{
    // The library ends in order before the program returns.
    libvyrnet::VyrLibrary library;
    // Sources are named by URL: the senders need no Avahi daemon and must never reach one outside the
    // private namespace, where they would publish on the machine's own interfaces.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    try {
        if (const char* log = std::getenv("VYR_BENCH_LOG"); log && std::string(log) == "off") VyrLogging::SetFilename("");
        auto a = VyrSend::Create("Switch A", VyrQuality::Default);
        auto b = VyrSend::Create("Switch B", VyrQuality::Default);
        // The pool's threads, started by now, keep the program's name: this one sleeps in WaitFor.
        ::pthread_setname_np(::pthread_self(), "bench-main");
        PlainListener plain;
        // One untimed round of each side first: the first connects of a process pay for its start.
        plain.ConnectSeconds(1);
        SwitchSeconds(a, b, 1);
        // The side that goes first alternates from figure to figure and, as scripts/bench.sh numbers
        // its runs, from run to run.
        const char* run = std::getenv("VYR_BENCH_RUN");
        bool plainFirst = !run || std::atoi(run) % 2 == 1;
        for (const int count : {1, 10, 100}) {
            double baseline = 0;
            double product = 0;
            if (plainFirst) baseline = plain.ConnectSeconds(count);
            product = SwitchSeconds(a, b, count);
            if (!plainFirst) baseline = plain.ConnectSeconds(count);
            plainFirst = !plainFirst;
            std::printf("BENCH\tswitch %d receivers A->B from idle\t%.3f\t%.3f\tms\tratio <= 2\n", count, baseline * 1e3,
                        product * 1e3);
            std::fflush(stdout);
        }
        a->Dispose();
        b->Dispose();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}

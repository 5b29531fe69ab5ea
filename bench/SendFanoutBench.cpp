// A sender's metadata fan-out on loopback: SendMetadata of a redirect document to 1, 100 and 1,000
// subscribed receivers, against a baseline that writes the same frame bytes with one send() per
// connection on plain sockets in the same run. Also the resident memory of each accepted connection,
// and a churn of 10,000 connections opened and closed against one sender (its connection array
// must end empty and its resident memory flat).
#include "FrameBytes.h"
#include "VyrAddress.h"
#include "VyrChannel.h"
#include "VyrControlTexts.h"
#include "VyrMetadata.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "VyrSettings.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

int64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int ConnectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

// Waits until the connection has something to read: the sender has accepted and greeted it.
void AwaitGreeting(int fd)
{
    pollfd descriptor{fd, POLLIN, 0};
    if (::poll(&descriptor, 1, 10000) <= 0) throw std::runtime_error("no greeting");
}

// Reads and drops whatever arrives on the receivers' sockets, so the senders never find a full
// socket buffer.
class Drain {
public:
    explicit Drain(std::vector<int> fds) : Fds(std::move(fds)), Thread([this] { Run(); }) {}
    ~Drain()
    {
        Stop = true;
        Thread.join();
    }

private:
    void Run()
    {
        std::vector<pollfd> set;
        for (int fd : Fds) set.push_back(pollfd{fd, POLLIN, 0});
        char scratch[65536];
        while (!Stop) {
            if (::poll(set.data(), set.size(), 20) <= 0) continue;
            for (pollfd& entry : set)
                if (entry.revents & POLLIN) (void)::recv(entry.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        }
    }

    std::vector<int> Fds;
    std::atomic<bool> Stop{false};
    std::thread Thread;
};

void CloseAll(std::vector<int>& fds)
{
    for (int fd : fds) ::close(fd);
    fds.clear();
}

size_t ChannelCount(const VyrSend& sender)
{
    const auto channels = sender.Channels();
    return channels ? channels->size() : 0;
}

std::shared_ptr<VyrSend> MakeSender()
{
    VyrSettings::GetInstance().SetString("NetworkPortStart", "20000");
    VyrSettings::GetInstance().SetString("NetworkPortEnd", "32000");
    return VyrSend::Create("Fanout Bench", VyrQuality::Default);
}

// A redirect document naming a source whose full name has the longest length there is.
const VyrMetadata RedirectItem(VyrRedirect::ToXML("MACHINE-NAME-OF-A-STUDIO (" + std::string(35, 'x') + ")"));

void BM_SendMetadata(benchmark::State& state)
{
    const int receivers = static_cast<int>(state.range(0));
    const auto sender = MakeSender();
    const uint16_t port = static_cast<uint16_t>(sender->Address()->Port.load());
    std::vector<int> fds;
    const int64_t before = ResidentBytes();
    for (int i = 0; i < receivers; ++i) {
        fds.push_back(ConnectLoopback(port));
        AwaitGreeting(fds.back());
        WriteAll(fds.back(), vyrtest::MetadataFrame(VyrControlTexts::SubscribeMetadata));
    }
    const int64_t perConnection = (ResidentBytes() - before) / receivers;
    for (;;) {
        size_t subscribed = 0;
        for (const auto& entry : *sender->Channels()) subscribed += entry.Channel->IsMetadata() ? 1 : 0;
        if (subscribed == static_cast<size_t>(receivers)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Drain drain(fds);

    int64_t handed = 0;
    for (auto _ : state) handed += sender->SendMetadata(RedirectItem);

    const double frameBytes = 16.0 + static_cast<double>(RedirectItem.XML.size());
    state.counters["per_connection"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * receivers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["sent_share"] = static_cast<double>(handed) / (frameBytes * receivers * static_cast<double>(state.iterations()));
    state.counters["resident_per_connection"] = static_cast<double>(perConnection);
    sender->Dispose();
    CloseAll(fds);
}

// The same frame bytes, one send() per connection, on plain sockets.
void BM_PlainSend(benchmark::State& state)
{
    const int receivers = static_cast<int>(state.range(0));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 64);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> clients;
    std::vector<int> servers;
    for (int i = 0; i < receivers; ++i) {
        clients.push_back(ConnectLoopback(ntohs(address.sin_port)));
        servers.push_back(::accept(listener, nullptr, nullptr));
        const int on = 1;
        ::setsockopt(servers.back(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    Drain drain(clients);
    const std::vector<uint8_t> frame = vyrtest::MetadataFrame(RedirectItem.XML);
    for (auto _ : state)
        for (int fd : servers) benchmark::DoNotOptimize(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
    state.counters["per_connection"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * receivers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    CloseAll(servers);
    CloseAll(clients);
    ::close(listener);
}

// 10,000 connections opened, greeted and closed, a few at a time, against one sender.
void BM_ConnectionChurn(benchmark::State& state)
{
    constexpr int Total = 10000;
    constexpr int Batch = 4;
    for (auto _ : state) {
        const auto sender = MakeSender();
        const uint16_t port = static_cast<uint16_t>(sender->Address()->Port.load());
        // Resident bytes after each further 2,000 connections.
        std::vector<int64_t> resident;
        for (int done = 0; done < Total; done += Batch) {
            std::vector<int> fds;
            for (int i = 0; i < Batch; ++i) {
                fds.push_back(ConnectLoopback(port));
                AwaitGreeting(fds.back());
            }
            CloseAll(fds);
            if ((done + Batch) % 2000 == 0) resident.push_back(ResidentBytes());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ChannelCount(*sender) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.counters["channels_left"] = static_cast<double>(ChannelCount(*sender));
        for (size_t i = 0; i < resident.size(); ++i)
            state.counters["resident_after_" + std::to_string((i + 1) * 2000)] = static_cast<double>(resident[i]);
        sender->Dispose();
    }
}

} // namespace

BENCHMARK(BM_SendMetadata)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainSend)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectionChurn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // The shared settings file of a folder of the benchmark's own.
    std::string folder = (std::filesystem::temp_directory_path() / "vyr-fanout-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
    setenv("VYR_STORAGE_PATH", folder.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}

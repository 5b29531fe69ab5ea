// A sender's metadata fan-out on loopback: SendMetadata of a redirect document to 1,000 subscribed
// receivers, against a baseline that writes the same frame bytes with one blocking send() per
// connection on 1,000 plain sockets of its own; the two take turns, and the side that goes first
// alternates. Also a churn of 10,000 connections opened and closed against one sender: its
// connection array must end empty and its resident memory stay flat.
#include "BenchReport.h"
#include "FrameBytes.h"
#include "ResidentMemory.h"
#include "VyrAddress.h"
#include "detail/VyrChannel.h"
#include "detail/VyrControlTexts.h"
#include "VyrLibrary.h"
#include "VyrMetadata.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "VyrSettings.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Receivers = 1000;
constexpr int Rounds = 10;
constexpr int CallsPerRound = 20;

// Waits until the connection has something to read: the sender has accepted and greeted it.
void AwaitGreeting(int fd)
{
    pollfd descriptor{fd, POLLIN, 0};
    if (::poll(&descriptor, 1, 10000) <= 0) throw std::runtime_error("no greeting");
}

// Reads and drops whatever arrives on the receivers' sockets, so no sender finds a full socket
// buffer. Serves both sides, so both pay for it alike.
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

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Fanout()
{
    // A redirect document naming a source whose full name has the longest length there is.
    const VyrMetadata item(VyrRedirect::ToXML("MACHINE-NAME-OF-A-STUDIO (" + std::string(35, 'x') + ")"));
    const std::vector<uint8_t> frame = vyrtest::MetadataFrame(item.XML);

    const auto sender = MakeSender();
    const auto port = static_cast<uint16_t>(sender->Address()->Port.load());
    std::vector<int> productFds;
    for (int i = 0; i < Receivers; ++i) {
        productFds.push_back(vyrbench::ConnectLoopback(port));
        AwaitGreeting(productFds.back());
        vyrbench::WriteAll(productFds.back(), vyrtest::MetadataFrame(VyrControlTexts::SubscribeMetadata));
    }
    for (;;) {
        size_t subscribed = 0;
        for (const auto& entry : *sender->Channels()) subscribed += entry.Channel->IsMetadata() ? 1 : 0;
        if (subscribed == static_cast<size_t>(Receivers)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    vyrbench::PlainListener listener;
    std::vector<int> plainClients;
    std::vector<int> plainServers;
    for (int i = 0; i < Receivers; ++i) {
        plainClients.push_back(vyrbench::ConnectLoopback(listener.Port));
        plainServers.push_back(listener.Accept());
    }
    std::vector<int> all = productFds;
    all.insert(all.end(), plainClients.begin(), plainClients.end());
    Drain drain(all);

    double plainSeconds = 0;
    double productSeconds = 0;
    int64_t handed = 0;
    for (int round = 0; round < Rounds; ++round) {
        const auto plain = [&] {
            const auto start = Clock::now();
            for (int call = 0; call < CallsPerRound; ++call)
                for (int fd : plainServers) vyrbench::WriteAll(fd, frame);
            plainSeconds += Seconds(start);
        };
        const auto product = [&] {
            const auto start = Clock::now();
            for (int call = 0; call < CallsPerRound; ++call) handed += sender->SendMetadata(item);
            productSeconds += Seconds(start);
        };
        if (round % 2 == 0) {
            plain();
            product();
        } else {
            product();
            plain();
        }
    }
    const double calls = Rounds * CallsPerRound;
    const double expected = calls * Receivers * static_cast<double>(frame.size());
    if (static_cast<double>(handed) != expected)
        std::fprintf(stderr, "fan-out: %lld of %.0f bytes were handed to the sockets\n", static_cast<long long>(handed),
                     expected);
    vyrbench::Report("SendMetadata of a redirect text to 1,000 connections", 1e6 * plainSeconds / calls,
                     1e6 * productSeconds / calls * expected / std::max<double>(1, static_cast<double>(handed)), "us",
                     "ratio <= 1.3");
    sender->Dispose();
    CloseAll(productFds);
    CloseAll(plainServers);
    CloseAll(plainClients);
}

// 10,000 connections opened, greeted and closed, a few at a time, against one sender.
void Churn()
{
    constexpr int Total = 10000;
    constexpr int Batch = 4;
    const auto sender = MakeSender();
    const auto port = static_cast<uint16_t>(sender->Address()->Port.load());
    int64_t residentAfterFirst = 0;
    for (int done = 0; done < Total; done += Batch) {
        std::vector<int> fds;
        for (int i = 0; i < Batch; ++i) {
            fds.push_back(vyrbench::ConnectLoopback(port));
            AwaitGreeting(fds.back());
        }
        CloseAll(fds);
        if (done + Batch == 2000) residentAfterFirst = vyrtest::ResidentKiB();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ChannelCount(*sender) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    vyrbench::Report("connections left after 10,000 opened and closed", -1, static_cast<double>(ChannelCount(*sender)),
                     "connections", "product <= 0");
    vyrbench::Report("resident growth over the last 8,000 of them", -1,
                     static_cast<double>(vyrtest::ResidentKiB() - residentAfterFirst), "KiB", "product <= 1024");
    sender->Dispose();
}

} // namespace

int main()
{
    // The library ends in order before the program returns.
    libvyrnet::VyrLibrary library;
    // The shared settings file of a folder of the benchmark's own.
    std::string folder = (std::filesystem::temp_directory_path() / "vyr-fanout-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
    setenv("VYR_STORAGE_PATH", folder.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    vyrbench::RaiseDescriptorLimit();
    Fanout();
    Churn();
    std::filesystem::remove_all(folder);
    return 0;
}

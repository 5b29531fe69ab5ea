// What a hostile or unlucky network costs the process. One program, one figure per mode:
//   address-flood  8 address documents of 24,000 addresses each entered from a discovery server:
//                  the longest registry look-up from another thread meanwhile (against the longest
//                  while nothing is entered, as long), the entry's size and the log lines written.
//   quality-flood  4 raw peers of a sender write invalid 37-byte quality texts as fast as they can
//                  for SECONDS: log bytes written, and per 60 s.
//   refusing       100 receivers of a source that refuses every connect, for SECONDS: log lines a
//                  minute for each receiver.
//   accept-close   10 receivers of a peer that accepts and closes at once, for SECONDS: connects a
//                  minute.
//   text-hoard     20 raw peers of a sender each send 70 ordinary texts of 1 MB that nobody takes,
//                  then idle: the sender's resident memory then, and after they closed (against
//                  before they came). Run in a process of its own, as memory must be.
//   churn          a raw peer opens a connection, sends one invalid text and closes it, as fast as
//                  it can, for SECONDS, while 5 ordinary peers from other loopback addresses come
//                  and go: log bytes per 10 s and how many ordinary peers got their own line.
//   flood          4 raw peers write 1 MB texts into a sender as fast as they can: a new peer's
//                  greeting time and the frames a second of a video receiver of the same sender
//                  (in a process of its own, as receivers are), against the same without the
//                  flood; the two alternate. Run in a process of its own, made with one thread.
//   silent-dns     10 local receivers switched from sender A to B and back while 16 receivers wait
//                  on vyr:// hosts whose name server never answers: the time of each switch.
//                  The baseline: the same switches before those 16 receivers are made.
//                  Runs in a private network and mount namespace (scripts/netns-run.sh), where the
//                  program points /etc/resolv.conf at a loopback port that never answers.
//   silent-host    a receiver of vyr://localhost:PORT (answered from the hosts file), made right
//                  after 4, and after 16, receivers of vyr:// hosts that the silent name server
//                  never answers: the time until the sender holds its subscription. The baseline:
//                  the same receiver made just before, once no other host is looked up.
// Usage: HostilePeerBench [MODE [SECONDS]], every mode when none is named (inside the namespace),
// 10 s unless told. Prints BENCH lines (see BenchReport.h); the rest goes to
// standard error. Besides the look-up stall, these figures have no baseline: each is compared with
// the bound it must keep.
#include "BenchReport.h"
#include "FrameBytes.h"
#include "TestSenders.h"
#include "VyrAddress.h"
#include "VyrDiscovery.h"
#include "VyrLibrary.h"
#include "VyrLogging.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "detail/VyrDiscoveryClient.h"
#include "detail/VyrDiscoveryEntry.h"

#include "PeerProcess.h"
#include "ResidentMemory.h"
#include "VyrBuffer.h"
#include "VyrFrame.h"
#include "detail/VyrChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

using Clock = std::chrono::steady_clock;

void Check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("hostile peer benchmark: ") + what);
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The process log in a file of its own, so its growth can be measured.
class LogFile {
public:
    LogFile() : Path(std::filesystem::temp_directory_path() / ("hostile-bench-" + std::to_string(::getpid()) + ".log"))
    {
        std::filesystem::remove(Path);
        VyrLogging::SetFilename(Path.string());
    }
    ~LogFile() { std::filesystem::remove(Path); }
    uintmax_t Bytes() const
    {
        VyrLogging::Flush(std::chrono::seconds(30));
        return std::filesystem::exists(Path) ? std::filesystem::file_size(Path) : 0;
    }
    int Lines(const std::string& containing = "") const
    {
        VyrLogging::Flush(std::chrono::seconds(30));
        std::ifstream file(Path);
        int count = 0;
        for (std::string line; std::getline(file, line);)
            if (line.find(containing) != std::string::npos) ++count;
        return count;
    }

private:
    std::filesystem::path Path;
};

// A loopback listener on its own thread: it accepts, and closes each connection at once unless told
// to keep it; or it is closed, so every connect is refused.
class PlainPeer {
public:
    explicit PlainPeer(bool accepting)
    {
        Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(::bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        socklen_t length = sizeof address;
        Check(::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
        Port = ntohs(address.sin_port);
        if (!accepting) return; // bound, never listening: connects are refused
        Check(::listen(Listener, SOMAXCONN) == 0, "listen");
        Acceptor = std::thread([this] {
            while (!Stopping) {
                const int socket = ::accept(Listener, nullptr, nullptr);
                if (socket < 0) continue;
                ++Accepted;
                ::close(socket);
            }
        });
    }
    ~PlainPeer()
    {
        Stopping = true;
        ::shutdown(Listener, SHUT_RDWR);
        if (Acceptor.joinable()) Acceptor.join();
        ::close(Listener);
    }

    uint16_t Port = 0;
    std::atomic<long> Accepted{0};

private:
    int Listener = -1;
    std::atomic<bool> Stopping{false};
    std::thread Acceptor;
};

std::vector<std::shared_ptr<VyrReceive>> MetadataReceivers(const std::string& address, int count)
{
    std::vector<std::shared_ptr<VyrReceive>> receivers;
    for (int i = 0; i < count; ++i)
        receivers.push_back(VyrReceive::Create(address, VyrFrameType::Metadata, VyrPreferredVideoFormat{},
                                               VyrReceiveFlags::None));
    return receivers;
}

void Release(std::vector<std::shared_ptr<VyrReceive>>& receivers)
{
    for (const auto& receiver : receivers) receiver->Dispose();
    receivers.clear();
}

std::string AddressDocument(int block)
{
    std::string text = "<VyrAddress><Name>FLOOD (Source)</Name><Port>5960</Port><Addresses>";
    for (int i = 0; i < 24000; ++i)
        text += "<IPAddress>10." + std::to_string(block) + "." + std::to_string(i / 250) + "." +
                std::to_string(i % 250 + 1) + "</IPAddress>";
    return text + "</Addresses></VyrAddress>";
}

void AddressFlood()
{
    LogFile log;
    auto discovery = std::make_shared<VyrDiscovery>();
    discovery->UpdateDiscoveredEntry("OTHER (Source)", 5961, std::vector{asio::ip::make_address("10.9.9.9")});
    std::vector<std::string> documents;
    // Four distinct lists, each sent twice: 96,000 distinct addresses.
    for (int i = 0; i < 8; ++i) documents.push_back(AddressDocument(i % 4));
    std::fprintf(stderr, "document: %zu bytes\n", documents[0].size());

    // The longest look-up while work runs on this thread; the baseline's work is a sleep as long.
    const auto longestDuring = [&](const std::function<void()>& work) {
        std::atomic<bool> done{false};
        double longest = 0;
        std::thread looker([&] {
            while (!done) {
                const auto start = Clock::now();
                Check(discovery->GetEntry(std::string_view("OTHER (Source)")) != nullptr, "look-up");
                longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
        work();
        done = true;
        looker.join();
        return longest;
    };
    double total = 0;
    const double flooded = longestDuring([&] {
        const auto start = Clock::now();
        for (const std::string& document : documents) VyrDiscoveryClient::HandleDocument(*discovery, document);
        total = std::chrono::duration<double>(Clock::now() - start).count();
    });
    const double quiet = longestDuring([&] { std::this_thread::sleep_for(std::chrono::duration<double>(total)); });
    const auto entry = discovery->GetEntry(std::string_view("FLOOD (Source)"));
    Check(entry != nullptr, "flood entry");
    vyrbench::Report("address flood: longest registry look-up", quiet, flooded, "ms", "a few ms");
    vyrbench::Report("address flood: 8 documents entered", -1, total * 1e3, "ms", "linear");
    vyrbench::Report("address flood: entry addresses", -1, static_cast<double>(entry->Address->Addresses()->size()),
                     "addresses", "<= 16");
    vyrbench::Report("address flood: log lines", -1, log.Lines("VyrDiscovery"), "lines", "a few per document");
    discovery->Dispose();
}

void QualityFlood(int seconds)
{
    LogFile log;
    auto sender = VyrSend::Create("Quality Flood", VyrQuality::Default);
    // 37 bytes, starts as a quality request and is no XML.
    const std::string text = R"(<VyrSettings Quality="High" </VyrSet>)";
    Check(text.size() == 37, "text size");
    std::vector<uint8_t> burst;
    for (int i = 0; i < 1000; ++i) vyrtest::Append(burst, vyrtest::MetadataFrame(text));
    const uintmax_t before = log.Bytes();
    std::atomic<long long> written{0};
    std::vector<std::thread> peers;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (int p = 0; p < 4; ++p) {
        peers.emplace_back([&] {
            const int socket = vyrbench::ConnectLoopback(vyrtest::PortOf(*sender));
            while (Clock::now() < end) {
                const ssize_t n = ::send(socket, burst.data(), burst.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                written += n;
            }
            ::close(socket);
        });
    }
    for (auto& peer : peers) peer.join();
    sender->Dispose();
    const double bytes = static_cast<double>(log.Bytes() - before);
    std::fprintf(stderr, "quality flood: %lld bytes sent in %d s, log grew %.0f bytes\n", written.load(), seconds, bytes);
    vyrbench::Report("quality flood: log bytes in " + std::to_string(seconds) + " s", -1, bytes, "bytes", "");
    vyrbench::Report("quality flood: log bytes per 60 s", -1, bytes * 60 / seconds, "bytes", "<= 100000");
}

struct ReceiverRun {
    long Accepted = 0;
    int LogLines = 0;
};

// count receivers of a source entered by hand on the peer's port, for the given time.
ReceiverRun RunReceivers(bool accepting, int count, int seconds)
{
    LogFile log;
    PlainPeer peer(accepting);
    auto discovery = VyrDiscovery::GetInstance();
    const std::string name = "HOSTILE (Source)";
    discovery->UpdateDiscoveredEntry(name, peer.Port, std::vector{asio::ip::make_address("127.0.0.1")});
    const int before = log.Lines();
    auto receivers = MetadataReceivers(name, count);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ReceiverRun run{peer.Accepted.load(), log.Lines() - before};
    Release(receivers);
    discovery->RemoveDiscoveredEntry(name);
    return run;
}

void Refusing(int seconds)
{
    const ReceiverRun run = RunReceivers(false, 100, seconds);
    vyrbench::Report("refusing source: log lines a minute per receiver", -1, run.LogLines * 60.0 / seconds / 100,
                     "lines", "a few");
}

void AcceptClose(int seconds)
{
    const ReceiverRun run = RunReceivers(true, 10, seconds);
    vyrbench::Report("accept-and-close peer: connects a minute, 10 receivers", -1, run.Accepted * 60.0 / seconds,
                     "connects", "back-off to its ceiling");
    vyrbench::Report("accept-and-close peer: log lines a minute, 10 receivers", -1, run.LogLines * 60.0 / seconds,
                     "lines", "");
}

// Points the name service of this process's own mount namespace at a loopback port where a socket
// takes the queries and never answers; the socket is returned.
int SilentNameServer()
{
    Check(::unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
    Check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
    const std::string path = "/tmp/hostile-bench-resolv-" + std::to_string(::getpid());
    std::ofstream(path) << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
    Check(::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0, "bind resolv.conf");
    std::filesystem::remove(path);
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind port 53");
    return socket;
}

std::string UrlOf(const VyrSend& sender) { return "vyr://127.0.0.1:" + std::to_string(vyrtest::PortOf(sender)); }

// The median and the longest of five switches of the local receivers between A and B.
std::pair<double, double> SwitchTimes(VyrRedirect& redirect, VyrSend& a, VyrSend& b, int count)
{
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        const bool toB = round % 2 == 0;
        const auto start = Clock::now();
        redirect.SetRedirect(toB ? std::optional(UrlOf(b)) : std::nullopt);
        Check(WaitFor([&] { return vyrtest::SubscribedConnections(toB ? b : a, 3) == count; }), "switch");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::fprintf(stderr, "switch %d: %.1f ms\n", round, times.back());
    }
    // Back on A for the next five.
    redirect.SetRedirect(std::nullopt);
    Check(WaitFor([&] { return vyrtest::SubscribedConnections(a, 3) == count; }), "back on A");
    std::sort(times.begin(), times.end());
    return {times[2], times[4]};
}

void SilentDns()
{
    LogFile log;
    auto a = VyrSend::Create("Switch A", VyrQuality::Default);
    auto b = VyrSend::Create("Switch B", VyrQuality::Default);
    std::vector<std::shared_ptr<VyrReceive>> local;
    for (int i = 0; i < 10; ++i)
        local.push_back(VyrReceive::Create(UrlOf(*a), VyrFrameType::Video | VyrFrameType::Metadata,
                                           VyrPreferredVideoFormat{}, VyrReceiveFlags::None));
    Check(WaitFor([&] { return vyrtest::SubscribedConnections(*a, 3) == 10; }), "receivers on A");
    auto redirect = std::make_shared<VyrRedirect>(a);
    a->Redirect = redirect;
    // The baseline: the same switches before any receiver waits on the silent name server.
    const auto quiet = SwitchTimes(*redirect, *a, *b, 10);
    std::vector<std::shared_ptr<VyrReceive>> stuck;
    const auto created = Clock::now();
    for (int i = 0; i < 16; ++i) {
        const auto more = MetadataReceivers("vyr://silent" + std::to_string(i) + ".example:5960", 1);
        stuck.insert(stuck.end(), more.begin(), more.end());
    }
    std::fprintf(stderr, "16 receivers on the silent name server made in %.3f s\n",
                 std::chrono::duration<double>(Clock::now() - created).count());
    const auto beside = SwitchTimes(*redirect, *a, *b, 10);
    vyrbench::Report("silent name server: local switch of 10 receivers (median of 5)", quiet.first, beside.first, "ms",
                     "unchanged");
    vyrbench::Report("silent name server: local switch of 10 receivers (longest of 5)", quiet.second, beside.second,
                     "ms", "unchanged");
    a->Redirect = nullptr;
    redirect->Dispose();
    Release(local);
    Release(stuck);
    a->Dispose();
    b->Dispose();
}

// A plain blocking connection to the sender from the given loopback address (127.0.0.host).
int ConnectFrom(int host, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host - 1));
    // The port is chosen at the connect, which may take one still in TIME-WAIT from an earlier run.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    Check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0, "bind peer");
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the whole first frame of the greeting (the tally text) has arrived.
bool ReadGreeting(int fd)
{
    std::vector<uint8_t> bytes(4096);
    size_t held = 0;
    while (true) {
        const ssize_t n = ::recv(fd, bytes.data() + held, bytes.size() - held, 0);
        if (n <= 0) return false;
        held += static_cast<size_t>(n);
        if (held < 16) continue;
        int32_t length = 0;
        std::memcpy(&length, bytes.data() + 12, sizeof length);
        if (held >= 16 + static_cast<size_t>(length)) return true;
    }
}

std::vector<uint8_t> LargeText(size_t size)
{
    std::string text = "<Bulk>";
    text.append(size - 13, 'x');
    text += "</Bulk>";
    return vyrtest::MetadataFrame(text);
}

double Median(std::vector<double> values)
{
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ResidentMiB() { return static_cast<double>(vyrtest::ResidentKiB()) / 1024; }

// Waits until the resident size has stopped changing for a second (the sender has read what the
// peers wrote), at most 60 s.
double SettledResidentMiB()
{
    double last = ResidentMiB();
    auto stableSince = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && Clock::now() - stableSince < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double now = ResidentMiB();
        if (std::abs(now - last) > 0.5) stableSince = Clock::now();
        last = now;
    }
    return last;
}

void TextHoard()
{
    LogFile log;
    auto sender = VyrSend::Create("Text Hoard", VyrQuality::Default);
    const std::vector<uint8_t> text = LargeText(1000000);
    const double before = SettledResidentMiB();
    std::vector<int> peers;
    for (int p = 0; p < 20; ++p) peers.push_back(vyrbench::ConnectLoopback(vyrtest::PortOf(*sender)));
    std::vector<std::thread> writers;
    for (const int fd : peers)
        writers.emplace_back([&text, fd] {
            for (int i = 0; i < 70; ++i) vyrbench::WriteAll(fd, text);
        });
    for (auto& writer : writers) writer.join();
    const double held = SettledResidentMiB();
    for (const int fd : peers) ::close(fd);
    Check(WaitFor([&] { return vyrtest::SubscribedConnections(*sender, 0) == 0; }), "peers gone");
    const double after = SettledResidentMiB();
    std::fprintf(stderr, "text hoard: %.1f MiB before, %.1f MiB with the peers, %.1f MiB after they closed\n", before,
                 held, after);
    vyrbench::Report("text hoard: sender resident, 20 peers idle after 70 texts of 1 MB", before, held, "MiB",
                     "<= 200");
    vyrbench::Report("text hoard: sender resident after those peers closed", before, after, "MiB", "");
    vyrbench::Report("text hoard: resident kept after the peers closed", -1, after - before, "MiB", "<= 32");
    sender->Dispose();
}

// Runs this program again with the mode, so that the mode runs in a fresh process.
void RunFresh(const char* self, const char* mode, const std::string& seconds = "10")
{
    char* const arguments[] = {const_cast<char*>(self), const_cast<char*>(mode), const_cast<char*>(seconds.c_str()),
                               nullptr};
    pid_t child = -1;
    Check(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environ) == 0, "spawn");
    int status = 0;
    ::waitpid(child, &status, 0);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, mode);
}

void Churn(int seconds)
{
    LogFile log;
    auto sender = VyrSend::Create("Churn", VyrQuality::Default);
    const uint16_t port = vyrtest::PortOf(*sender);
    const std::vector<uint8_t> invalid = vyrtest::MetadataFrame(R"(<VyrSettings Quality="High" </VyrSet>)");
    const uintmax_t before = log.Bytes();
    std::atomic<bool> stop{false};
    std::atomic<long> connections{0};
    std::thread churner([&] {
        while (!stop) {
            const int fd = ConnectFrom(1, port);
            if (fd < 0) continue;
            ::send(fd, invalid.data(), invalid.size(), MSG_NOSIGNAL);
            ::close(fd);
            ++connections;
        }
    });
    // Five ordinary peers, one from each of 127.0.0.2 to 127.0.0.6, each stays a moment.
    std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
    for (int host = 2; host <= 6; ++host) {
        const int fd = ConnectFrom(host, port);
        Check(fd >= 0 && ReadGreeting(fd), "ordinary peer");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds) - std::chrono::seconds(seconds) / 2);
    stop = true;
    churner.join();
    const double bytes = static_cast<double>(log.Bytes() - before);
    int ordinary = 0;
    for (int host = 2; host <= 6; ++host)
        if (log.Lines("AddConnection: [::ffff:127.0.0." + std::to_string(host) + "]") > 0) ++ordinary;
    sender->Dispose();
    std::fprintf(stderr, "churn: %ld connections in %d s, log grew %.0f bytes\n", connections.load(), seconds, bytes);
    vyrbench::Report("churn: connections a second", -1, static_cast<double>(connections.load()) / seconds,
                     "connections", "");
    vyrbench::Report("churn: log bytes per 10 s", -1, bytes * 10 / seconds, "bytes", "<= 500000");
    vyrbench::Report("churn: ordinary peers (of 5) logged by name", -1, ordinary, "peers", "product >= 5");
}

// Sends a 1 MiB video frame every 10 ms to every connection of the sender that takes video.
class VideoSource {
public:
    explicit VideoSource(VyrSend& sender) : Sender(sender), Thread([this] { Run(); }) {}
    ~VideoSource()
    {
        Stopping = true;
        Thread.join();
    }

private:
    void Run()
    {
        VyrFrame frame(VyrFrameType::Video, std::make_unique<VyrBuffer>(1 << 20, true));
        frame.UpdateDataLength();
        auto next = Clock::now();
        while (!Stopping) {
            if (const auto connections = Sender.Channels())
                for (const auto& entry : *connections)
                    if (entry.Channel->Subscriptions() & 2) entry.Channel->Send(frame);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    VyrSend& Sender;
    std::atomic<bool> Stopping{false};
    std::thread Thread;
};

struct FloodPhase {
    double GreetingMs = 0;
    double FramesPerSecond = 0;
};

// The video receiver's process: told the sender's port, it receives and counts frames; each
// number it is sent after that asks for the frames counted since the last one.
int VideoReceiverBody(const vyrtest::PeerProcess::Channel& parent)
{
    uint64_t port = 0;
    if (!parent.Read(port)) return 1;
    libvyrnet::VyrLibrary library;
    auto video = VyrReceive::Create("vyr://127.0.0.1:" + std::to_string(port), VyrFrameType::Video,
                                    VyrPreferredVideoFormat{}, VyrReceiveFlags::None);
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop)
            if (video->ReceiveInternal(VyrFrameType::Video, 10).Frame) ++frames;
    });
    for (uint64_t ask = 0; parent.Read(ask);) parent.Write(frames.exchange(0));
    stop = true;
    reader.join();
    video->Dispose();
    return 0;
}

// One phase of the flood mode: with or without the four flooding peers, new peers are greeted
// one after the other while the video receiver's frames are counted.
FloodPhase RunFloodPhase(VyrSend& sender, const vyrtest::PeerProcess& video, bool flood, int seconds)
{
    const uint16_t port = vyrtest::PortOf(sender);
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    if (flood) {
        for (int p = 0; p < 4; ++p)
            flooders.emplace_back([&, port] {
                static const std::vector<uint8_t> text = LargeText(1000000);
                const int fd = vyrbench::ConnectLoopback(port);
                while (!stop)
                    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) <= 0) break;
                ::close(fd);
            });
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::vector<double> greetings;
    video.Write(0);
    video.Read();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto begun = Clock::now();
        const int fd = vyrbench::ConnectLoopback(port);
        const bool greeted = ReadGreeting(fd);
        ::close(fd);
        if (greeted) greetings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    video.Write(0);
    const auto counted = static_cast<double>(video.Read());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& flooder : flooders) flooder.join();
    std::fprintf(stderr, "flood %s: %zu greetings, median %.2f ms, longest %.1f ms; %.1f frames/s\n", flood ? "on" : "off",
                 greetings.size(), Median(greetings),
                 greetings.empty() ? -1.0 : *std::max_element(greetings.begin(), greetings.end()), counted / elapsed);
    return {Median(greetings), counted / elapsed};
}

void Flood(int seconds)
{
    // Forked first, while this process runs one thread.
    vyrtest::PeerProcess video(VideoReceiverBody);
    LogFile log;
    auto sender = VyrSend::Create("Flood", VyrQuality::Default);
    video.Write(vyrtest::PortOf(*sender));
    Check(WaitFor([&] { return vyrtest::SubscribedConnections(*sender, 2) == 1; }), "video receiver");
    VideoSource source(*sender);
    const char* run = std::getenv("VYR_BENCH_RUN");
    const bool floodFirst = run && std::atoi(run) % 2 == 0;
    FloodPhase quiet;
    FloodPhase flooded;
    for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == floodFirst)
            flooded = RunFloodPhase(*sender, video, true, seconds);
        else
            quiet = RunFloodPhase(*sender, video, false, seconds);
    }
    vyrbench::Report("flood of 1 MB texts from 4 peers: a new peer's greeting (median)", quiet.GreetingMs,
                     flooded.GreetingMs, "ms", "<= 50");
    vyrbench::Report("flood of 1 MB texts from 4 peers: video receiver of the same sender", quiet.FramesPerSecond,
                     flooded.FramesPerSecond, "frames/s", "ratio >= 0.9");
    sender->Dispose();
}

// The time from a receiver's creation until the sender holds its subscription; the receiver is
// released afterwards and the sender left without connections.
double SubscribeTime(VyrSend& sender, const std::string& url)
{
    const auto start = Clock::now();
    auto receiver = MetadataReceivers(url, 1);
    Check(WaitFor([&] { return vyrtest::SubscribedConnections(sender, 1) == 1; }), "receiver subscribed");
    const double time = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Release(receiver);
    Check(WaitFor([&] { return vyrtest::SubscribedConnections(sender, 0) == 0; }), "receiver gone");
    return time;
}

void SilentHost()
{
    auto sender = VyrSend::Create("Localhost", VyrQuality::Default);
    const std::string url = "vyr://localhost:" + std::to_string(vyrtest::PortOf(*sender));
    for (const int silent : {4, 16}) {
        // Once the look-ups the last round's receivers asked for again have all been answered.
        SubscribeTime(*sender, url);
        const double alone = SubscribeTime(*sender, url);
        // Host names of their own for each round: those of the last round may still be looked up.
        std::vector<std::shared_ptr<VyrReceive>> stuck;
        for (int i = 0; i < silent; ++i) {
            const std::string host = "silent" + std::to_string(silent) + "-" + std::to_string(i) + ".example";
            const auto more = MetadataReceivers("vyr://" + host + ":5960", 1);
            stuck.insert(stuck.end(), more.begin(), more.end());
        }
        const double beside = SubscribeTime(*sender, url);
        std::fprintf(stderr, "localhost alone %.1f ms, beside %d silent names %.1f ms\n", alone, silent, beside);
        vyrbench::Report("silent name server: vyr://localhost receiver subscribed beside " + std::to_string(silent) +
                             " silent names",
                         alone, beside, "ms", "product <= 2000");
        Release(stuck);
    }
    sender->Dispose();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "all";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const bool all = mode == "all";
    // Sources are named by full name entered by hand or by URL: no daemon is needed, and none outside
    // a private namespace may be reached.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    try {
        // The mount namespace must be made while this process has one thread.
        const int silent = all || mode == "silent-dns" || mode == "silent-host" ? SilentNameServer() : -1;
        libvyrnet::VyrLibrary library;
        vyrbench::RaiseDescriptorLimit();
        if (all || mode == "address-flood") AddressFlood();
        if (all || mode == "quality-flood") QualityFlood(seconds);
        if (all || mode == "refusing") Refusing(seconds);
        if (all || mode == "accept-close") AcceptClose(seconds);
        if (mode == "text-hoard") TextHoard();
        if (all) RunFresh(argv[0], "text-hoard");
        if (all || mode == "churn") Churn(seconds);
        if (mode == "flood") Flood(seconds);
        if (all) RunFresh(argv[0], "flood", std::to_string(seconds));
        if (all || mode == "silent-dns") SilentDns();
        if (all || mode == "silent-host") SilentHost();
        if (silent >= 0) ::close(silent);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}

#include "IdleCost.h"

#include "FrameBytes.h"
#include "ResidentMemory.h"
#include "TestSenders.h"
#include "VyrSend.h"
#include "WaitUntil.h"
#include "detail/VyrControlTexts.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include "SenderProcess.h"
#include "VyrReceive.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vyrtest {

using namespace libvyrnet;

namespace {

constexpr int32_t MetadataAndVideo = 1 | 2;
constexpr auto Patience = std::chrono::seconds(30);

// The plain clients' sockets, as the system names them (Winsock's calls are those of POSIX but
// for these).
#ifdef _WIN32
using Descriptor = SOCKET;
constexpr Descriptor NoDescriptor = INVALID_SOCKET;
constexpr int NoSignal = 0;
int Close(Descriptor fd) { return ::closesocket(fd); }
int Poll(pollfd* descriptors, ULONG count, int timeout) { return ::WSAPoll(descriptors, count, timeout); }
#else
using Descriptor = int;
constexpr Descriptor NoDescriptor = -1;
constexpr int NoSignal = MSG_NOSIGNAL;
int Close(Descriptor fd) { return ::close(fd); }
int Poll(pollfd* descriptors, nfds_t count, int timeout) { return ::poll(descriptors, count, timeout); }
#endif

// A plain client that subscribes to metadata and video, as a receiver does, once the sender has
// greeted it; NoDescriptor on failure.
Descriptor ConnectSubscribed(uint16_t port)
{
    const Descriptor fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pollfd descriptor{fd, POLLIN, 0};
    std::vector<uint8_t> subscription = MetadataFrame(VyrControlTexts::SubscribeMetadata);
    Append(subscription, MetadataFrame(VyrControlTexts::SubscribeVideo));
    const auto size = static_cast<int>(subscription.size());
    if (fd == NoDescriptor || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        Poll(&descriptor, 1, 10000) <= 0 ||
        ::send(fd, reinterpret_cast<const char*>(subscription.data()), size, NoSignal) != size) {
        if (fd != NoDescriptor) Close(fd);
        return NoDescriptor;
    }
    return fd;
}

void CloseAll(const std::vector<Descriptor>& fds)
{
    for (const Descriptor fd : fds)
        if (fd != NoDescriptor) Close(fd);
}

} // namespace

std::optional<double> AcceptedConnectionKiB(int connections)
{
    TestSenders senders;
    const auto sender = senders.Make();
    const uint16_t port = PortOf(*sender);
    // The first connection brings up what is made once (threads, the connection list).
    std::vector<Descriptor> fds{ConnectSubscribed(port)};
    if (!WaitUntil([&] { return SubscribedConnections(*sender, MetadataAndVideo) == 1; }, Patience)) return {};
    const int64_t before = ResidentKiB();
    for (int i = 0; i < connections; ++i) fds.push_back(ConnectSubscribed(port));
    const bool subscribed = WaitUntil(
        [&] { return SubscribedConnections(*sender, MetadataAndVideo) == static_cast<int>(fds.size()); }, Patience);
    const int64_t after = ResidentKiB();
    CloseAll(fds);
    if (!subscribed) return {};
    return static_cast<double>(after - before) / connections;
}

#ifndef _WIN32
std::optional<double> ReceiverKiB(int receivers, VyrFrameType kinds)
{
    SenderProcess source;
    const std::string url = "vyr://127.0.0.1:" + std::to_string(source.Port());
    // A receiver's main connection subscribes to video, its audio connection to audio.
    const bool audio = HasFlag(kinds, VyrFrameType::Audio);
    std::vector<std::shared_ptr<VyrReceive>> all;
    const auto settled = [&] {
        const int count = static_cast<int>(all.size());
        return WaitUntil([&] { return source.Subscribed(2) == count && (!audio || source.Subscribed(4) == count); },
                         Patience);
    };
    // The first receiver brings up what is made once.
    all.push_back(VyrReceive::Create(url, kinds, VyrPreferredVideoFormat{}, VyrReceiveFlags::None));
    if (!settled()) return {};
    // The greeting the sender wrote reaches a receiver within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t before = ResidentKiB();
    for (int i = 0; i < receivers; ++i)
        all.push_back(VyrReceive::Create(url, kinds, VyrPreferredVideoFormat{}, VyrReceiveFlags::None));
    const bool subscribed = settled();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t after = ResidentKiB();
    for (const auto& receiver : all) receiver->Dispose();
    if (!subscribed) return {};
    return static_cast<double>(after - before) / receivers;
}

#endif

} // namespace vyrtest

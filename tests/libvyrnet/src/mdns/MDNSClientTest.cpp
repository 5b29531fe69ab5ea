// test-labels: netns threaded
// The query sender on real sockets. Every case runs in a forked child inside a network namespace of
// its own that holds only the interfaces the case makes, so no query can leave the machine; a packet
// socket on each interface shows what the client sent there.
#include "src/mdns/MDNSClient.h"

#include "ForkedChild.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using libvyrnet::src::mdns::MDNSClient;
using vyrtest::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;

const std::string Source = "MDNSClient";
const std::vector<uint8_t> Query = MDNSClient::CreateDNSQuery("_vyr._tcp.local");

void Run(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A veth pair whose peer end is up and has no address, so only the named end is a candidate.
void AddInterface(const std::string& name, const std::string& settings)
{
    Run("ip link add " + name + " type veth peer name " + name + "p && ip link set " + name + "p up && " + settings);
}

// Runs the case in a child process with a network namespace of its own; interfaces get no IPv6
// link-local address by themselves there, so each has just the families the case gives it.
void InOwnNetwork(const std::function<void()>& body)
{
    const int status = vyrtest::RunInForkedChild([&body] {
        if (unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET) failed";
            return 1;
        }
        std::ofstream("/proc/sys/net/ipv6/conf/default/addr_gen_mode") << "1";
        Run("ip link set lo up");
        body();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

struct Datagram {
    bool IPv6 = false;
    std::string Destination;
    uint16_t SourcePort = 0;
    uint16_t DestinationPort = 0;
    std::vector<uint8_t> Payload;
    Clock::time_point Seen;
};

uint16_t ReadPort(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The UDP datagrams an interface sends, read from a packet socket on it.
class Capture {
public:
    explicit Capture(const std::string& interfaceName)
        : Socket(socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)))
    {
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        link.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName.c_str()));
        EXPECT_EQ(bind(Socket, reinterpret_cast<sockaddr*>(&link), sizeof link), 0) << interfaceName;
    }
    ~Capture() { close(Socket); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Reads until count datagrams to port 5353 have been sent, or the time-out ends.
    std::vector<Datagram> WaitFor(size_t count, std::chrono::milliseconds timeout = 30s)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (Sent.size() < count && ReadOne(deadline)) {
        }
        return Sent;
    }

    // What has been sent so far, without waiting.
    std::vector<Datagram> Drain()
    {
        while (ReadOne(Clock::now())) {
        }
        return Sent;
    }

private:
    bool ReadOne(Clock::time_point deadline)
    {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{Socket, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) <= 0) return false;
        uint8_t frame[2048];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = recvfrom(Socket, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length > 0 && from.sll_pkttype == PACKET_OUTGOING) Parse(frame, static_cast<size_t>(length));
        return true;
    }

    void Parse(const uint8_t* frame, size_t length)
    {
        if (length < 14) return;
        const uint16_t type = ReadPort(frame + 12);
        const uint8_t* ip = frame + 14;
        Datagram datagram;
        const uint8_t* udp = nullptr;
        char text[INET6_ADDRSTRLEN] = {};
        if (type == ETH_P_IP && length >= 14 + 20 && ip[9] == IPPROTO_UDP) {
            udp = ip + (ip[0] & 0x0F) * 4;
            inet_ntop(AF_INET, ip + 16, text, sizeof text);
        } else if (type == ETH_P_IPV6 && length >= 14 + 40 && ip[6] == IPPROTO_UDP) {
            datagram.IPv6 = true;
            udp = ip + 40;
            inet_ntop(AF_INET6, ip + 24, text, sizeof text);
        }
        if (!udp || udp + 8 > frame + length) return;
        datagram.Destination = text;
        datagram.SourcePort = ReadPort(udp);
        datagram.DestinationPort = ReadPort(udp + 2);
        datagram.Payload.assign(udp + 8, frame + length);
        datagram.Seen = Clock::now();
        if (datagram.DestinationPort == MDNSClient::Port) Sent.push_back(datagram);
    }

    int Socket;
    std::vector<Datagram> Sent;
};

void ExpectQuery(const Datagram& datagram, bool ipv6)
{
    EXPECT_EQ(datagram.IPv6, ipv6);
    EXPECT_EQ(datagram.Destination, ipv6 ? "ff02::fb" : "224.0.0.251");
    EXPECT_EQ(datagram.SourcePort, MDNSClient::Port);
    EXPECT_EQ(datagram.Payload, Query);
}

// True when nothing holds the port any more in either family: a bind without address reuse works.
bool PortIsFree()
{
    bool free = true;
    for (const int family : {AF_INET, AF_INET6}) {
        const int probe = socket(family, SOCK_DGRAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = static_cast<sa_family_t>(family);
        address.sin6_port = htons(MDNSClient::Port); // the port lies at the same place in both forms
        free &= bind(probe, reinterpret_cast<sockaddr*>(&address),
                     family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0;
        close(probe);
    }
    return free;
}

class MDNSClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("VYR_NETNS"), nullptr) << "run through scripts/netns-run.sh";
    }
};

TEST_F(MDNSClientTest, EachMulticastInterfaceGetsASocketPerFamily)
{
    InOwnNetwork([] {
        AddInterface("a0", "ip addr add 10.1.0.1/24 dev a0 && ip addr add fd01::1/64 dev a0 nodad && ip link set a0 up");
        // Made before b0, so a socket of its own would send ahead of b0's in every pass.
        AddInterface("c0", "ip addr add 10.3.0.1/24 dev c0 && ip link set c0 multicast off && ip link set c0 up");
        AddInterface("b0", "ip addr add 10.2.0.1/24 dev b0 && ip link set b0 up");
        AddInterface("d0", "ip link set d0 up");

        {
            const std::vector<asio::ip::udp::socket> sockets = MDNSClient::CreateMulticastSockets();
            ASSERT_EQ(sockets.size(), 3u);
            const asio::ip::udp families[] = {asio::ip::udp::v4(), asio::ip::udp::v6(), asio::ip::udp::v4()};
            for (size_t i = 0; i < sockets.size(); ++i) {
                EXPECT_EQ(sockets[i].local_endpoint().protocol(), families[i]) << i;
                EXPECT_EQ(sockets[i].local_endpoint().port(), MDNSClient::Port) << i;
            }
        }

        Capture a0("a0"), b0("b0"), c0("c0");
        const std::shared_ptr<MDNSClient> client = MDNSClient::Create("_vyr._tcp.local");
        const std::vector<Datagram> fromA0 = a0.WaitFor(2);
        ASSERT_EQ(fromA0.size(), 2u);
        ExpectQuery(fromA0[0], false);
        ExpectQuery(fromA0[1], true);
        const std::vector<Datagram> fromB0 = b0.WaitFor(1);
        ASSERT_EQ(fromB0.size(), 1u);
        ExpectQuery(fromB0[0], false);
        EXPECT_TRUE(c0.Drain().empty());

        client->Dispose();
        EXPECT_TRUE(PortIsFree());
    });
}

TEST_F(MDNSClientTest, LabelledAddressSendsOnItsInterfaceOnce)
{
    InOwnNetwork([] {
        // The second IPv4 address carries a label of its own, which the interface list shows as a
        // name of its own; it is the same interface all the same.
        AddInterface("a0", "ip addr add 10.1.0.1/24 dev a0 && ip addr add 10.1.1.1/24 dev a0 label a0:1 && "
                           "ip addr add fd01::1/64 dev a0 nodad && ip link set a0 up");
        const std::vector<asio::ip::udp::socket> sockets = MDNSClient::CreateMulticastSockets();
        ASSERT_EQ(sockets.size(), 2u);
        EXPECT_EQ(sockets[0].local_endpoint().protocol(), asio::ip::udp::v4());
        EXPECT_EQ(sockets[1].local_endpoint().protocol(), asio::ip::udp::v6());
    });
}

TEST_F(MDNSClientTest, NoSuitableInterfaceGivesNoSocket)
{
    InOwnNetwork([] {
        AddInterface("e0", "ip link set e0 up");
        EXPECT_TRUE(MDNSClient::CreateMulticastSockets().empty());
        const std::shared_ptr<MDNSClient> client = MDNSClient::Create("_vyr._tcp.local");
        client->Dispose();
        EXPECT_TRUE(PortIsFree());
    });
}

TEST_F(MDNSClientTest, PortTakenInOneFamilyLeavesTheOther)
{
    InOwnNetwork([] {
        LogCapture log;
        AddInterface("a0", "ip addr add 10.1.0.1/24 dev a0 && ip addr add fd01::1/64 dev a0 nodad && ip link set a0 up");
        const int holder = socket(AF_INET6, SOCK_DGRAM, 0);
        const int only = 1;
        setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(MDNSClient::Port);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

        const std::vector<asio::ip::udp::socket> sockets = MDNSClient::CreateMulticastSockets();
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_EQ(sockets[0].local_endpoint().protocol(), asio::ip::udp::v4());
        EXPECT_TRUE(log.WaitForLine(Source, "bind: Address already in use")) << log.Text();
        close(holder);
    });
}

TEST_F(MDNSClientTest, FailedSendDropsItsSocketAndEndsThePass)
{
    InOwnNetwork([] {
        LogCapture log;
        // x0 is down: it still gets a socket, listed first, whose sends fail.
        AddInterface("x0", "ip addr add 10.9.0.1/24 dev x0");
        AddInterface("a0", "ip addr add 10.1.0.1/24 dev a0 && ip addr add fd01::1/64 dev a0 nodad && ip link set a0 up");
        Capture a0("a0");
        const Clock::time_point created = Clock::now();
        const std::shared_ptr<MDNSClient> client = MDNSClient::Create("_vyr._tcp.local");

        EXPECT_TRUE(log.WaitForLine(Source, "Removed failed socket")) << log.Text();
        EXPECT_NE(log.Text().find(",[MDNSClient],send_to: Network is unreachable"), std::string::npos) << log.Text();
        // The failure ended the first pass, so a0 is first heard from in the second, a period later.
        const std::vector<Datagram> fromA0 = a0.WaitFor(2);
        ASSERT_EQ(fromA0.size(), 2u);
        EXPECT_GE(fromA0[0].Seen - created, MDNSClient::RefreshPeriod);
        ExpectQuery(fromA0[0], false);
        ExpectQuery(fromA0[1], true);
        ASSERT_TRUE(log.Flush());
        EXPECT_EQ(log.CountLines(Source, "Removed failed socket"), 1);
        client->Dispose();
    });
}

} // namespace

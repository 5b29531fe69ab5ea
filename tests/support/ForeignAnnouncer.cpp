// test-platforms: posix
#include "ForeignAnnouncer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace vyrtest {

namespace {

constexpr uint16_t MdnsPort = 5353;
constexpr const char* MdnsGroup = "224.0.0.251";
constexpr const char* LinkFarEnd = "vnet1";
// TTL in seconds of every record announced; the destructor's last packet uses 0 instead.
constexpr uint32_t Ttl = 120;
// Time between the background thread's repeats.
constexpr auto Interval = std::chrono::milliseconds(200);
// Records that only one host may hold carry the cache-flush bit with class IN.
constexpr uint16_t ClassIn = 1;
// Class IN with the top bit set as the cache-flush bit.
constexpr uint16_t ClassInFlush = 0x8001;
constexpr uint16_t TypeA = 1;
constexpr uint16_t TypePtr = 12;
constexpr uint16_t TypeTxt = 16;
constexpr uint16_t TypeSrv = 33;

// Writes the value most significant byte first, as DNS wire format orders it: 0x8400 becomes 0x84
// then 0x00.
void Put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    Put16(out, static_cast<uint16_t>(value >> 16));
    Put16(out, static_cast<uint16_t>(value));
}

// Encodes a domain name as length-prefixed labels closed by a zero byte, without compression.
// {"_vyr", "_tcp", "local"} becomes 4 "_vyr" 4 "_tcp" 5 "local" 0, which is 18 bytes.
std::vector<uint8_t> Name(const std::vector<std::string>& labels)
{
    std::vector<uint8_t> out;
    for (const std::string& label : labels) {
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
}

// Appends one resource record: owner name, type, class and TTL, then the 16-bit length of the data
// before the data itself.
void PutRecord(std::vector<uint8_t>& out, const std::vector<uint8_t>& owner, uint16_t type, uint16_t recordClass,
               uint32_t ttl, const std::vector<uint8_t>& data)
{
    out.insert(out.end(), owner.begin(), owner.end());
    Put16(out, type);
    Put16(out, recordClass);
    Put32(out, ttl);
    Put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void Check(int result, const char* what)
{
    // Turns a nonzero result into a std::system_error carrying errno as the failed call left it
    // and naming the step.
    if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

ForeignAnnouncer::ForeignAnnouncer(const std::string& instance, const std::string& host, uint16_t port)
    : Instance(instance), Host(host), Port(port), Socket(::socket(AF_INET, SOCK_DGRAM, 0))
{
    // A constructor that throws never runs the destructor, so the catch below closes the socket
    // itself before rethrowing.
    try {
        if (Socket < 0) throw std::system_error(errno, std::generic_category(), "socket");
        const int on = 1;
        // The daemon holds port 5353 on the any address; this socket sends from an address that no
        // interface here has (transparent), as a host further along the link would.
        Check(::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), "SO_REUSEADDR");
        Check(::setsockopt(Socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), "SO_REUSEPORT");
        Check(::setsockopt(Socket, SOL_IP, IP_TRANSPARENT, &on, sizeof on), "IP_TRANSPARENT");
        Check(::setsockopt(Socket, SOL_IP, IP_FREEBIND, &on, sizeof on), "IP_FREEBIND");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(MdnsPort);
        ::inet_pton(AF_INET, Address, &local.sin_addr);
        Check(::bind(Socket, reinterpret_cast<const sockaddr*>(&local), sizeof local), "bind");
        ip_mreqn outgoing{};
        // Outgoing multicast leaves through the interface named by LinkFarEnd.
        outgoing.imr_ifindex = static_cast<int>(::if_nametoindex(LinkFarEnd));
        Check(::setsockopt(Socket, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing), "IP_MULTICAST_IF");
        const int hops = 255;
        // Multicast DNS packets are sent with a hop limit of 255.
        Check(::setsockopt(Socket, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops), "IP_MULTICAST_TTL");
        const int loop = 0;
        // With loop off, no second copy of each packet is delivered on this host besides the one
        // that crosses the link.
        Check(::setsockopt(Socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), "IP_MULTICAST_LOOP");
        // The first announcement goes out before the constructor returns, so the records are
        // already on the link once the object exists; the thread only repeats it.
        Send(Announcement(Ttl));
    } catch (...) {
        if (Socket >= 0) ::close(Socket);
        throw;
    }
    // The thread starts last, once the socket is ready. It builds the packet once and resends it
    // every Interval until Stopping is set.
    Thread = std::thread([this] {
        const std::vector<uint8_t> packet = Announcement(Ttl);
        while (!Stopping) {
            std::this_thread::sleep_for(Interval);
            Send(packet);
        }
    });
}

ForeignAnnouncer::~ForeignAnnouncer()
{
    // The thread is joined before the last packet so that no repeat can follow it. The TTL 0
    // packet asks listeners to drop the records, and only then is the socket closed.
    Stopping = true;
    Thread.join();
    Send(Announcement(0));
    ::close(Socket);
}

std::vector<uint8_t> ForeignAnnouncer::Announcement(uint32_t ttl) const
{
    const std::vector<uint8_t> type = Name({"_vyr", "_tcp", "local"});
    const std::vector<uint8_t> instance = Name({Instance, "_vyr", "_tcp", "local"});
    const std::vector<uint8_t> host = Name({Host, "local"});

    std::vector<uint8_t> packet;
    // Id 0, a response with authority, four answers.
    for (const uint16_t field : {uint16_t{0}, uint16_t{0x8400}, uint16_t{0}, uint16_t{4}, uint16_t{0}, uint16_t{0}})
        Put16(packet, field);
    // The PTR record, which many hosts may share, is the only one without the cache-flush bit. It
    // points the service type at this instance.
    PutRecord(packet, type, TypePtr, ClassIn, ttl, instance);
    std::vector<uint8_t> service;
    // SRV data: priority 0, weight 0, the port, then the target host name.
    Put16(service, 0);
    Put16(service, 0);
    Put16(service, Port);
    service.insert(service.end(), host.begin(), host.end());
    PutRecord(packet, instance, TypeSrv, ClassInFlush, ttl, service);
    // TXT data of one zero byte: a single empty string.
    PutRecord(packet, instance, TypeTxt, ClassInFlush, ttl, {0});
    std::vector<uint8_t> address(4);
    ::inet_pton(AF_INET, Address, address.data());
    // The A record gives the host name the same IPv4 address the socket is bound to.
    PutRecord(packet, host, TypeA, ClassInFlush, ttl, address);
    return packet;
}

void ForeignAnnouncer::Send(const std::vector<uint8_t>& packet) const
{
    // Every packet goes to the IPv4 mDNS group on port 5353, the port the socket is also bound to.
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(MdnsPort);
    ::inet_pton(AF_INET, MdnsGroup, &group.sin_addr);
    // A lost announcement is made up for by the next one.
    ::sendto(Socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
}

} // namespace vyrtest

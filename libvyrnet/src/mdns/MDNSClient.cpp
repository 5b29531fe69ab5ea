#include "src/mdns/MDNSClient.h"

#include "VyrLogging.h"
#include "VyrThreadPool.h"

#include <asio/ip/multicast.hpp>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace libvyrnet::src::mdns {

namespace {

constexpr std::string_view LogSource = "MDNSClient";

using asio::ip::udp;

struct NetworkInterface {
    std::string Name;
    unsigned int Flags = 0;
    bool HasIPv4 = false;
    bool HasIPv6 = false;
};

// The machine's interfaces in the system's order, with the address families configured on each.
std::vector<NetworkInterface> EnumerateInterfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<NetworkInterface> interfaces;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        auto known = std::find_if(interfaces.begin(), interfaces.end(),
                                  [item](const NetworkInterface& seen) { return seen.Name == item->ifa_name; });
        if (known == interfaces.end()) known = interfaces.insert(interfaces.end(), NetworkInterface{item->ifa_name, item->ifa_flags});
        if (!item->ifa_addr) continue;
        known->HasIPv4 |= item->ifa_addr->sa_family == AF_INET;
        known->HasIPv6 |= item->ifa_addr->sa_family == AF_INET6;
    }
    return interfaces;
}

// Names the interface that IPv4 multicast leaves by; Linux takes the index in an ip_mreqn.
void SetIPv4MulticastInterface(udp::socket& socket, int32_t interfaceIndex)
{
    ip_mreqn request{};
    request.imr_ifindex = interfaceIndex;
    if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0)
        throw std::system_error(errno, std::generic_category(), "IP_MULTICAST_IF");
}

} // namespace

std::shared_ptr<MDNSClient> MDNSClient::Create(std::string_view serviceType)
{
    auto client = std::make_shared<MDNSClient>(Token{}, serviceType);
    client->StartTimer();
    return client;
}

MDNSClient::MDNSClient(Token, std::string_view serviceType)
    : Query(CreateDNSQuery(serviceType)),
      IPv4EndPoint(asio::ip::make_address("224.0.0.251"), Port),
      IPv6EndPoint(asio::ip::make_address("ff02::fb"), Port)
{
    Sockets = CreateMulticastSockets();
}

void MDNSClient::StartTimer()
{
    std::scoped_lock lock(TimerLock);
    Timer = std::make_unique<asio::steady_timer>(VyrThreadPool::Context(), std::chrono::steady_clock::now());
    WaitForTick();
}

void MDNSClient::WaitForTick()
{
    Timer->async_wait([weak = weak_from_this()](const asio::error_code& error) {
        if (error) return;
        const std::shared_ptr<MDNSClient> self = weak.lock();
        if (!self) return;
        {
            std::scoped_lock lock(self->TimerLock);
            if (!self->Timer) return;
            // The next pass is due a period after this one was, however long this one takes.
            self->Timer->expires_at(self->Timer->expiry() + RefreshPeriod);
            self->WaitForTick();
        }
        self->RefreshTimerCallback();
    });
}

void MDNSClient::RefreshTimerCallback()
{
    if (Disposing) return;
    try {
        std::scoped_lock lock(Lock);
        for (auto socket = Sockets.begin(); socket != Sockets.end(); ++socket) {
            try {
                SendQueryToSocket(*socket);
            } catch (const std::exception& failure) {
                VyrLogging::Write(failure.what(), LogSource);
                udp::socket failed = std::move(*socket);
                Sockets.erase(socket);
                asio::error_code ignored;
                failed.close(ignored);
                VyrLogging::Write("Removed failed socket", LogSource);
                return;
            }
        }
    } catch (const std::exception& failure) {
        VyrLogging::Write(failure.what(), LogSource);
    }
}

void MDNSClient::SendQueryToSocket(udp::socket& socket)
{
    const bool isIPv6 = socket.local_endpoint().protocol() == udp::v6();
    socket.send_to(asio::buffer(Query), isIPv6 ? IPv6EndPoint : IPv4EndPoint);
}

std::vector<udp::socket> MDNSClient::CreateMulticastSockets()
{
    std::vector<udp::socket> sockets;
    for (const NetworkInterface& candidate : EnumerateInterfaces()) {
        if ((candidate.Flags & IFF_LOOPBACK) || !(candidate.Flags & IFF_MULTICAST)) continue;
        if (!candidate.HasIPv4 && !candidate.HasIPv6) continue;
        // An interface that went away since the listing has no index left to send on.
        const auto index = static_cast<int32_t>(if_nametoindex(candidate.Name.c_str()));
        if (index == 0) continue;
        if (candidate.HasIPv4) {
            std::optional<udp::socket> socket = CreateMulticastSocket(udp::v4(), index, Port);
            if (socket) sockets.push_back(std::move(*socket));
        }
        if (candidate.HasIPv6) {
            std::optional<udp::socket> socket = CreateMulticastSocket(udp::v6(), index, Port);
            if (socket) sockets.push_back(std::move(*socket));
        }
    }
    return sockets;
}

std::optional<udp::socket> MDNSClient::CreateMulticastSocket(const udp& family, int32_t interfaceIndex, uint16_t port)
{
    udp::socket socket(VyrThreadPool::Context());
    try {
        socket.open(family);
        socket.set_option(asio::socket_base::reuse_address(true));
        if (family == udp::v6())
            socket.set_option(asio::ip::multicast::outbound_interface(static_cast<unsigned int>(interfaceIndex)));
        else
            SetIPv4MulticastInterface(socket, interfaceIndex);
        socket.set_option(asio::ip::multicast::enable_loopback(false));
        socket.bind(udp::endpoint(family, port));
        return socket;
    } catch (const std::exception& failure) {
        VyrLogging::Write(failure.what(), LogSource);
        asio::error_code ignored;
        socket.close(ignored);
        return std::nullopt;
    }
}

std::vector<uint8_t> MDNSClient::CreateDNSQuery(std::string_view serviceType)
{
    const std::vector<uint8_t> name = StringToDNS(serviceType);
    const size_t n = name.size();
    std::vector<uint8_t> query(n + 16, 0);
    query[5] = 1; // one question
    std::copy(name.begin(), name.end(), query.begin() + 12);
    query[13 + n] = 12; // PTR
    query[15 + n] = 1;  // IN, multicast response asked for
    return query;
}

std::vector<uint8_t> MDNSClient::StringToDNS(std::string_view name)
{
    std::vector<uint8_t> wire;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(name.find('.', start), name.size());
        std::vector<uint8_t> piece;
        const auto* bytes = reinterpret_cast<const uint8_t*>(name.data()) + start;
        const auto length = static_cast<int32_t>(end - start);
        for (int32_t offset = 0; offset < length;) {
            UChar32 character = 0;
            U8_NEXT(bytes, offset, length, character);
            piece.push_back(character >= 0 && character < 0x80 ? static_cast<uint8_t>(character) : uint8_t{'?'});
        }
        wire.push_back(static_cast<uint8_t>(piece.size() & 0xFF));
        wire.insert(wire.end(), piece.begin(), piece.end());
        if (end == name.size()) break;
        start = end + 1;
    }
    wire.push_back(0);
    return wire;
}

void MDNSClient::DisposeInternal()
{
    try {
        {
            std::scoped_lock lock(TimerLock);
            if (Timer) Timer->cancel();
            Timer.reset();
        }
        std::scoped_lock lock(Lock);
        for (udp::socket& socket : Sockets) {
            asio::error_code ignored;
            socket.close(ignored);
        }
        Sockets.clear();
    } catch (const std::exception& failure) {
        VyrLogging::Write(failure.what(), LogSource);
    }
}

} // namespace libvyrnet::src::mdns

/*
 * Sends a multicast DNS PTR question for one service type from one socket per address family on
 * each multicast-capable, non-loopback interface. Create builds the query bytes once through
 * CreateDNSQuery and StringToDNS, opens the sockets through the platform's interface enumeration
 * and CreateMulticastSocket, then starts a timer on the library's thread pool. Each tick re-arms
 * the timer under TimerLock, then runs a send pass over Sockets under Lock, dropping any socket
 * whose send throws. DisposeInternal cancels the timer first and closes the sockets after, so no
 * new pass is armed while the sockets go.
 */
#include "src/mdns/MDNSClient.h"

#include "VyrLogging.h"
#include "detail/VyrNoInherit.h"
#include "detail/VyrThreadPool.h"

#include <asio/ip/multicast.hpp>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <cerrno>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace libvyrnet::src::mdns {

namespace {

constexpr std::string_view LogSource = "MDNSClient";

using asio::ip::udp;

// An interface that gets sockets, by the index each family names it with; 0 where that family has
// no configuration on it.
struct MulticastInterface {
    // Windows gives the two families separate indices per adapter; on other platforms both hold
    // the same if_nametoindex value.
    int32_t IPv4Index = 0;
    int32_t IPv6Index = 0;
};

#ifdef _WIN32

// The adapters in the system's order, less loopback and those that cannot send multicast.
std::vector<MulticastInterface> EnumerateInterfaces()
{
    // Only the adapter flags and indices are read, so the anycast, multicast and DNS server lists
    // are left out of the result.
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The size the list needs is known only by asking, and it may grow between two calls.
    ULONG size = 16 * 1024;
    // Held as adapter structures rather than bytes so that the first adapter record lies at the
    // alignment it needs.
    std::vector<IP_ADAPTER_ADDRESSES> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // Rounds the byte size up to whole structures plus one, then reports the full byte
        // capacity. On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, and the
        // next attempt grows to it; after four overflows the loop stops and that error is thrown
        // below.
        buffer.resize(size / sizeof(IP_ADAPTER_ADDRESSES) + 1);
        size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_ADDRESSES));
        result = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, buffer.data(), &size);
    }
    // A machine with no adapters gives an empty list, not an error.
    if (result == ERROR_NO_DATA) return {};
    if (result != ERROR_SUCCESS)
        throw std::system_error(static_cast<int>(result), std::system_category(), "GetAdaptersAddresses");
    std::vector<MulticastInterface> interfaces;
    // The adapters form a linked list inside buffer, so buffer must outlive this loop.
    for (const IP_ADAPTER_ADDRESSES* adapter = buffer.data(); adapter; adapter = adapter->Next) {
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || (adapter->Flags & IP_ADAPTER_NO_MULTICAST)) continue;
        MulticastInterface candidate;
        // A family whose flag is clear keeps index 0 and gets no socket; an adapter with neither
        // family is dropped.
        if (adapter->Flags & IP_ADAPTER_IPV4_ENABLED) candidate.IPv4Index = static_cast<int32_t>(adapter->IfIndex);
        if (adapter->Flags & IP_ADAPTER_IPV6_ENABLED) candidate.IPv6Index = static_cast<int32_t>(adapter->Ipv6IfIndex);
        if (candidate.IPv4Index != 0 || candidate.IPv6Index != 0) interfaces.push_back(candidate);
    }
    return interfaces;
}

// Names the interface that IPv4 multicast leaves by; Winsock takes the index as the address
// 0.0.0.index in network byte order.
void SetIPv4MulticastInterface(udp::socket& socket, int32_t interfaceIndex)
{
    // Index 7, for example, goes out as the address 0.0.0.7.
    const DWORD address = ::htonl(static_cast<u_long>(interfaceIndex));
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&address),
                     sizeof address) != 0)
        throw std::system_error(::WSAGetLastError(), std::system_category(), "IP_MULTICAST_IF");
}

#else

struct NetworkInterface {
    std::string Name;
    unsigned int Flags = 0;
    bool HasIPv4 = false;
    bool HasIPv6 = false;
};

// The machine's interfaces in the system's order, with the address families configured on each.
// An IPv4 address with a label ("eth0:1") is listed under that label; it belongs to the interface
// named before the colon, which must not get a second socket for it.
std::vector<NetworkInterface> ListInterfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    // Frees the list on every exit, including an allocation that throws inside the loop.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<NetworkInterface> interfaces;
    // getifaddrs returns one entry per address, so a name repeats; entries merge under the name
    // before any colon.
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        const std::string_view label = item->ifa_name;
        const std::string name(label.substr(0, label.find(':')));
        auto known = std::find_if(interfaces.begin(), interfaces.end(),
                                  [&name](const NetworkInterface& seen) { return seen.Name == name; });
        // An interface takes its flags from the first entry seen for its name.
        if (known == interfaces.end()) known = interfaces.insert(interfaces.end(), NetworkInterface{name, item->ifa_flags});
        // An entry without an address still lists its interface, only with no family.
        if (!item->ifa_addr) continue;
        known->HasIPv4 |= item->ifa_addr->sa_family == AF_INET;
        known->HasIPv6 |= item->ifa_addr->sa_family == AF_INET6;
    }
    return interfaces;
}

// The interfaces in the system's order, less loopback and those that cannot send multicast.
std::vector<MulticastInterface> EnumerateInterfaces()
{
    std::vector<MulticastInterface> interfaces;
    for (const NetworkInterface& candidate : ListInterfaces()) {
        if ((candidate.Flags & IFF_LOOPBACK) || !(candidate.Flags & IFF_MULTICAST)) continue;
        if (!candidate.HasIPv4 && !candidate.HasIPv6) continue;
        // An interface that went away since the listing has no index left to send on.
        const auto index = static_cast<int32_t>(if_nametoindex(candidate.Name.c_str()));
        if (index == 0) continue;
        // Both families of one interface share that one index.
        interfaces.push_back(MulticastInterface{candidate.HasIPv4 ? index : 0, candidate.HasIPv6 ? index : 0});
    }
    return interfaces;
}

// Names the interface that IPv4 multicast leaves by; Linux takes the index in an ip_mreqn.
void SetIPv4MulticastInterface(udp::socket& socket, int32_t interfaceIndex)
{
    // Zeroed so that the group and local address stay as any, and only the index picks the
    // interface.
    ip_mreqn request{};
    request.imr_ifindex = interfaceIndex;
    if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0)
        throw std::system_error(errno, std::generic_category(), "IP_MULTICAST_IF");
}

#endif

} // namespace

std::shared_ptr<MDNSClient> MDNSClient::Create(std::string_view serviceType)
{
    // Token is private, so only members can construct. The timer starts only after the shared_ptr
    // exists, because weak_from_this is empty inside the constructor.
    auto client = std::make_shared<MDNSClient>(Token{}, serviceType);
    client->StartTimer();
    return client;
}

MDNSClient::MDNSClient(Token, std::string_view serviceType)
    : Query(CreateDNSQuery(serviceType)),
      IPv4EndPoint(asio::ip::make_address("224.0.0.251"), Port),
      IPv6EndPoint(asio::ip::make_address("ff02::fb"), Port)
{
    // An enumeration failure throws out of the constructor and so out of Create; a socket that
    // cannot be set up is only left out.
    Sockets = CreateMulticastSockets();
}

void MDNSClient::StartTimer()
{
    std::scoped_lock lock(TimerLock);
    // The first expiry is now, so the first query goes out as soon as the pool runs the wait.
    Timer = std::make_unique<asio::steady_timer>(VyrThreadPool::Context(), std::chrono::steady_clock::now());
    WaitForTick();
}

void MDNSClient::WaitForTick()
{
    // The handler holds only a weak reference, so a pending wait does not keep the client alive;
    // once the client is gone the handler returns without sending.
    Timer->async_wait([weak = weak_from_this()](const asio::error_code& error) {
        // The cancel in DisposeInternal completes the wait with an error, which ends the chain.
        if (error) return;
        const std::shared_ptr<MDNSClient> self = weak.lock();
        if (!self) return;
        {
            std::scoped_lock lock(self->TimerLock);
            // Timer is null once DisposeInternal has run, so a tick that raced the cancel arms
            // nothing.
            if (!self->Timer) return;
            // The next pass is due a period after this one was, however long this one takes.
            self->Timer->expires_at(self->Timer->expiry() + RefreshPeriod);
            self->WaitForTick();
        }
        // Runs outside TimerLock, so DisposeInternal can cancel the timer while a pass is still
        // sending; Lock orders the pass against the closing of the sockets.
        self->RefreshTimerCallback();
    });
}

void MDNSClient::RefreshTimerCallback()
{
    // Returns before taking Lock while Disposing is set.
    if (Disposing) return;
    try {
        std::scoped_lock lock(Lock);
        for (auto socket = Sockets.begin(); socket != Sockets.end(); ++socket) {
            try {
                SendQueryToSocket(*socket);
            } catch (const std::exception& failure) {
                VyrLogging::Write(failure.what(), LogSource);
                // Moved out before the erase so that it can be closed once it has left the vector;
                // close errors are ignored because the socket is dropped either way.
                udp::socket failed = std::move(*socket);
                Sockets.erase(socket);
                asio::error_code ignored;
                failed.close(ignored);
                VyrLogging::Write("Removed failed socket", LogSource);
                // The erase invalidated the loop iterator, so the pass ends here; sockets after
                // the failed one send on the next tick.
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
    for (const MulticastInterface& candidate : EnumerateInterfaces()) {
        if (candidate.IPv4Index != 0) {
            std::optional<udp::socket> socket = CreateMulticastSocket(udp::v4(), candidate.IPv4Index, Port);
            if (socket) sockets.push_back(std::move(*socket));
        }
        if (candidate.IPv6Index != 0) {
            std::optional<udp::socket> socket = CreateMulticastSocket(udp::v6(), candidate.IPv6Index, Port);
            if (socket) sockets.push_back(std::move(*socket));
        }
    }
    return sockets;
}

std::optional<udp::socket> MDNSClient::CreateMulticastSocket(const udp& family, int32_t interfaceIndex, uint16_t port)
{
    udp::socket socket(VyrThreadPool::Context());
    try {
        // Every step from here on throws into the catch below.
        VyrNoInherit::Open(socket, family);
        // Set before bind, which is where address reuse takes effect.
        socket.set_option(asio::socket_base::reuse_address(true));
        // IPv6 takes the index through asio's option; IPv4 goes through the platform helper above.
        if (family == udp::v6())
            socket.set_option(asio::ip::multicast::outbound_interface(static_cast<unsigned int>(interfaceIndex)));
        else
            SetIPv4MulticastInterface(socket, interfaceIndex);
        // The host's other sockets do not get this client's own queries back.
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
    // 12 header bytes, the encoded name, 2 type bytes and 2 class bytes, all zero to start. The
    // values are big-endian, so only low bytes are set: for a.b the name is 1 a 1 b 0, n is 5, the
    // query is 21 bytes, and the type's low byte sits at 18, the class's at 20.
    std::vector<uint8_t> query(n + 16, 0);
    // Low byte of the question count; the ID and flags stay zero.
    query[5] = 1; // one question
    std::copy(name.begin(), name.end(), query.begin() + 12);
    query[13 + n] = 12; // PTR
    // The class's top bit stays clear, which is the multicast-response choice.
    query[15 + n] = 1;  // IN, multicast response asked for
    return query;
}

std::vector<uint8_t> MDNSClient::StringToDNS(std::string_view name)
{
    std::vector<uint8_t> wire;
    size_t start = 0;
    while (true) {
        // find gives npos once no dot is left, and min turns that into the end of the name.
        const size_t end = std::min(name.find('.', start), name.size());
        std::vector<uint8_t> piece;
        const auto* bytes = reinterpret_cast<const uint8_t*>(name.data()) + start;
        const auto length = static_cast<int32_t>(end - start);
        // U8_NEXT advances offset past one whole UTF-8 sequence, so each character gives one byte:
        // é, two bytes, becomes a single '?'. An ill-formed sequence yields a negative character,
        // which also becomes '?'.
        for (int32_t offset = 0; offset < length;) {
            UChar32 character = 0;
            U8_NEXT(bytes, offset, length, character);
            piece.push_back(character >= 0 && character < 0x80 ? static_cast<uint8_t>(character) : uint8_t{'?'});
        }
        // The length counts the piece after replacement, not its UTF-8 bytes.
        wire.push_back(static_cast<uint8_t>(piece.size() & 0xFF));
        wire.insert(wire.end(), piece.begin(), piece.end());
        // Each dot ends one piece and starts another, so an empty name gives 0 0, and a. gives 1 a
        // 0 0.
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
            // The timer goes first, under its own lock, so no tick can arm another wait while the
            // sockets close.
            std::scoped_lock lock(TimerLock);
            if (Timer) Timer->cancel();
            Timer.reset();
        }
        // Waits for a send pass in progress to finish before the sockets close.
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

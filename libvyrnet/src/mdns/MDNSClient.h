#pragma once

#include "VyrBase.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace libvyrnet::src::mdns {

// Asks the local links for the PTR records of one service type: a multicast DNS question sent at
// once and every 8 seconds to 224.0.0.251 and ff02::fb, port 5353, from one socket per address
// family on every multicast-capable interface but loopback. It only sends; the platform's DNS-SD
// service reads the answers.
//
// Timer passes run on the library's thread pool and hold the client through a weak reference, so
// the client is made by Create and owned through a shared_ptr.
class MDNSClient : public VyrBase, public std::enable_shared_from_this<MDNSClient> {
    struct Token {};

public:
    static constexpr std::chrono::milliseconds RefreshPeriod{8000};
    static constexpr uint16_t Port = 5353;

    // Builds the query and the sockets and starts sending; an enumeration failure propagates.
    static std::shared_ptr<MDNSClient> Create(std::string_view serviceType);
    MDNSClient(Token, std::string_view serviceType);

    // One send pass over the sockets; the timer's work.
    void RefreshTimerCallback();

    // The sockets of every suitable interface: per interface the IPv4 socket before the IPv6 one.
    static std::vector<asio::ip::udp::socket> CreateMulticastSockets();
    // A socket bound to port on the family's any address that sends on the interface of that
    // index; none, after logging why, when setting it up failed.
    static std::optional<asio::ip::udp::socket> CreateMulticastSocket(const asio::ip::udp& family,
                                                                      int32_t interfaceIndex, uint16_t port);
    static std::vector<uint8_t> CreateDNSQuery(std::string_view serviceType);
    // The DNS wire form of a dotted name: each piece as a length byte and its characters, non-ASCII
    // characters as '?', then a zero byte.
    static std::vector<uint8_t> StringToDNS(std::string_view name);

protected:
    void DisposeInternal() override;

private:
    void StartTimer();
    // Arms the timer for its next expiry; the caller holds TimerLock.
    void WaitForTick();
    void SendQueryToSocket(asio::ip::udp::socket& socket);

    // Guarded by Lock.
    std::vector<asio::ip::udp::socket> Sockets;
    // Guarded by TimerLock; none after release.
    std::unique_ptr<asio::steady_timer> Timer;
    const std::vector<uint8_t> Query;
    const asio::ip::udp::endpoint IPv4EndPoint;
    const asio::ip::udp::endpoint IPv6EndPoint;
    // Serialises send passes with each other and with the closing of the sockets.
    std::mutex Lock;
    std::mutex TimerLock;
};

} // namespace libvyrnet::src::mdns

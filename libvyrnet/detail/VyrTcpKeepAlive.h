#pragma once

#include <asio/ip/tcp.hpp>

namespace libvyrnet {

// Makes a connection notice a peer that vanished without closing it (link down, power cut): the
// connection then fails like any other that drops, within about 15 seconds.
class VyrTcpKeepAlive {
public:
    // Throws the socket error when keepalive cannot be switched on.
    static void Apply(asio::ip::tcp::socket& socket);
};

} // namespace libvyrnet

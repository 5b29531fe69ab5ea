#pragma once

#include <asio/ip/tcp.hpp>

namespace libvyrnet {

// Makes a connection notice a peer that vanished without closing it (link down, power cut): the
// connection then fails like any other that drops, within about 15 seconds.
class VyrTcpKeepAlive {
public:
    // Throws the socket error when keepalive cannot be switched on.
    static void Apply(asio::ip::tcp::socket& socket);
    // For the connections the listener accepts, where they take its options (see below).
    static void Apply(asio::ip::tcp::acceptor& listener);

    // Whether a connection accepted by a listener that Apply was given has the options already:
    // Linux copies a listener's options to each connection it accepts, saving five system calls
    // per connection.
#ifdef __linux__
    static constexpr bool AcceptedTakeListenerOptions = true;
#else
    static constexpr bool AcceptedTakeListenerOptions = false;
#endif
};

} // namespace libvyrnet

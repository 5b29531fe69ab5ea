#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace libvyrnet {

// Sockets of this process are never handed to the programs it starts: a child that inherits a
// connection keeps it open after this process closed it, and one that inherits a listener holds its
// port. Sockets are opened so where the system can (SOCK_CLOEXEC, WSA_FLAG_NO_HANDLE_INHERIT);
// accepted ones are marked right after the accept.
class VyrNoInherit {
public:
    VyrNoInherit() = delete;

    // Opens the socket (TCP stream or UDP datagram, as its protocol says); throws when it cannot.
    template <typename Socket>
    static void Open(Socket& socket, const typename Socket::protocol_type& protocol)
    {
        socket.assign(protocol, typename Socket::native_handle_type(
                                    OpenNative(protocol.family(), protocol.type(), protocol.protocol())));
    }

    // Marks an accepted socket; a failure leaves it as it was.
    static void Mark(asio::ip::tcp::socket& socket);

private:
    // A SOCKET on Windows, a descriptor elsewhere.
#ifdef _WIN32
    using NativeSocket = std::uintptr_t;
#else
    using NativeSocket = int;
#endif
    static NativeSocket OpenNative(int family, int type, int protocol);
};

} // namespace libvyrnet

/*
 * Checks the keep-alive settings VyrTcpKeepAlive::Apply gives both ends of a loopback TCP
 * connection by reading them back with getsockopt. The expected values are keepalive on, 5 s idle,
 * 2 s between probes, 5 probes and a 15000 ms limit on unacknowledged data. The listener gets the
 * options before accepting. The accepted socket gets them directly only when
 * AcceptedTakeListenerOptions is false.
 */
#include "detail/VyrTcpKeepAlive.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using libvyrnet::VyrTcpKeepAlive;

namespace {

int Option(asio::ip::tcp::socket& socket, int level, int name)
{
    // The value starts at -1, so a failed getsockopt shows as -1 beside its failed expectation.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &length), 0);
    return value;
}

// What a connection ends up with, whether it was given the options itself or took them from its
// listener.
void ExpectKeepAlive(asio::ip::tcp::socket& socket, const char* which)
{
    const struct {
        int Level;
        int Name;
        int Expected;
        const char* What;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "keepalive"},
        {IPPROTO_TCP, TCP_KEEPIDLE, 5, "idle seconds"},
        {IPPROTO_TCP, TCP_KEEPINTVL, 2, "probe interval"},
        {IPPROTO_TCP, TCP_KEEPCNT, 5, "probes"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, 15000, "unacknowledged limit"},
    };
    for (const auto& o : options) EXPECT_EQ(Option(socket, o.Level, o.Name), o.Expected) << which << ": " << o.What;
}

} // namespace

TEST(VyrTcpKeepAlive, ConnectionsGetTheOptionsThemselvesOrFromTheirListener)
{
    asio::io_context context;
    // Port 0 lets the system choose a free port, which local_endpoint then reports for the
    // connect.
    asio::ip::tcp::acceptor listener(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    VyrTcpKeepAlive::Apply(listener);
    asio::ip::tcp::socket connecting(context);
    connecting.connect(listener.local_endpoint());
    asio::ip::tcp::socket accepted(context);
    listener.accept(accepted);

    VyrTcpKeepAlive::Apply(connecting);
    ExpectKeepAlive(connecting, "connecting end");
    // Where accepted sockets take their options from the listener, the accepted end is checked
    // without its own Apply call.
    if (!VyrTcpKeepAlive::AcceptedTakeListenerOptions) VyrTcpKeepAlive::Apply(accepted);
    ExpectKeepAlive(accepted, "accepted end");
}

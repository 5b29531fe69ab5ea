#include "detail/VyrTcpKeepAlive.h"

#include <asio/socket_base.hpp>

#ifdef _WIN32
#include <mstcpip.h>
#endif

namespace libvyrnet {

namespace {

// An idle connection is probed after 5 s, every 2 s, and given up after 5 unanswered probes.
constexpr int IdleSeconds = 5;
[[maybe_unused]] constexpr int IntervalSeconds = 2;
[[maybe_unused]] constexpr int Probes = 5;
// Probes are not sent while data waits to be acknowledged; data unacknowledged this long ends the
// connection as well. A live peer that only stops reading still acknowledges, so it is kept.
constexpr int UnacknowledgedLimitSeconds = 15;

template <int Name>
using TcpInteger = asio::detail::socket_option::integer<IPPROTO_TCP, Name>;

// A system that lacks a tuning option (an older Windows refuses them at run time) keeps its own
// timing for it: the connection is no less usable for that.
template <int Name, typename Socket>
void Tune(Socket& socket, int value)
{
    asio::error_code ignored;
    socket.set_option(TcpInteger<Name>(value), ignored);
}

#ifdef _WIN32
// Windows sends a fixed 10 probes: one a second gives up after the same 15 s as elsewhere.
constexpr unsigned long WindowsIntervalMilliseconds = 1000;
// TCP_MAXRT of ws2ipdef.h, which mingw-w64 lacks: seconds of retransmission before giving up.
constexpr int WindowsMaxRetransmitOption = 5;

template <typename Socket>
void TuneWindows(Socket& socket)
{
    tcp_keepalive values{1, IdleSeconds * 1000UL, WindowsIntervalMilliseconds};
    DWORD returned = 0;
    // Fails only on a socket that is no TCP socket, like SO_KEEPALIVE before it.
    if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                   nullptr, nullptr) != 0)
        throw asio::system_error(asio::error_code(::WSAGetLastError(), asio::system_category()),
                                 "SIO_KEEPALIVE_VALS");
    Tune<WindowsMaxRetransmitOption>(socket, UnacknowledgedLimitSeconds);
}
#endif

template <typename Socket>
void ApplyTo(Socket& socket)
{
    socket.set_option(asio::socket_base::keep_alive(true));
#if defined(_WIN32)
    TuneWindows(socket);
#elif defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    Tune<TCP_KEEPIDLE>(socket, IdleSeconds);
    Tune<TCP_KEEPINTVL>(socket, IntervalSeconds);
    Tune<TCP_KEEPCNT>(socket, Probes);
#elif defined(TCP_KEEPALIVE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    Tune<TCP_KEEPALIVE>(socket, IdleSeconds);
    Tune<TCP_KEEPINTVL>(socket, IntervalSeconds);
    Tune<TCP_KEEPCNT>(socket, Probes);
#else
#error "No keepalive tuning for this system: a vanished peer would be kept for hours"
#endif
#if defined(TCP_USER_TIMEOUT)
    Tune<TCP_USER_TIMEOUT>(socket, UnacknowledgedLimitSeconds * 1000);
#endif
}

} // namespace

void VyrTcpKeepAlive::Apply(asio::ip::tcp::socket& socket) { ApplyTo(socket); }

void VyrTcpKeepAlive::Apply(asio::ip::tcp::acceptor& listener) { ApplyTo(listener); }

} // namespace libvyrnet

#include "detail/VyrTcpKeepAlive.h"

#include <asio/socket_base.hpp>

namespace libvyrnet {

namespace {

// An idle connection is probed after 5 s, every 2 s, and given up after 5 unanswered probes.
[[maybe_unused]] constexpr int IdleSeconds = 5;
[[maybe_unused]] constexpr int IntervalSeconds = 2;
[[maybe_unused]] constexpr int Probes = 5;
// Probes are not sent while data waits to be acknowledged; data unacknowledged this long ends the
// connection as well. A live peer that only stops reading still acknowledges, so it is kept.
[[maybe_unused]] constexpr int UnacknowledgedLimitMilliseconds = 15000;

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

template <typename Socket>
void ApplyTo(Socket& socket)
{
    socket.set_option(asio::socket_base::keep_alive(true));
#if defined(TCP_KEEPIDLE)
    Tune<TCP_KEEPIDLE>(socket, IdleSeconds);
#elif defined(TCP_KEEPALIVE)
    Tune<TCP_KEEPALIVE>(socket, IdleSeconds);
#endif
#if defined(TCP_KEEPINTVL)
    Tune<TCP_KEEPINTVL>(socket, IntervalSeconds);
#endif
#if defined(TCP_KEEPCNT)
    Tune<TCP_KEEPCNT>(socket, Probes);
#endif
#if defined(TCP_USER_TIMEOUT)
    Tune<TCP_USER_TIMEOUT>(socket, UnacknowledgedLimitMilliseconds);
#endif
}

} // namespace

void VyrTcpKeepAlive::Apply(asio::ip::tcp::socket& socket) { ApplyTo(socket); }

void VyrTcpKeepAlive::Apply(asio::ip::tcp::acceptor& listener) { ApplyTo(listener); }

} // namespace libvyrnet

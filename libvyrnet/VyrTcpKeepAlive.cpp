#include "VyrTcpKeepAlive.h"

#include <asio/socket_base.hpp>

namespace libvyrnet {

namespace {

// An idle connection is probed after 5 s, every 2 s, and given up after 5 unanswered probes.
// Where a system lacks one of the tuning options, its own timing stands.
[[maybe_unused]] constexpr int IdleSeconds = 5;
[[maybe_unused]] constexpr int IntervalSeconds = 2;
[[maybe_unused]] constexpr int Probes = 5;
// Probes are not sent while data waits to be acknowledged; data unacknowledged this long ends the
// connection as well. A live peer that only stops reading still acknowledges, so it is kept.
[[maybe_unused]] constexpr int UnacknowledgedLimitMilliseconds = 15000;

template <int Name>
using TcpInteger = asio::detail::socket_option::integer<IPPROTO_TCP, Name>;

} // namespace

void VyrTcpKeepAlive::Apply(asio::ip::tcp::socket& socket)
{
    socket.set_option(asio::socket_base::keep_alive(true));
#if defined(TCP_KEEPIDLE)
    socket.set_option(TcpInteger<TCP_KEEPIDLE>(IdleSeconds));
#elif defined(TCP_KEEPALIVE)
    socket.set_option(TcpInteger<TCP_KEEPALIVE>(IdleSeconds));
#endif
#if defined(TCP_KEEPINTVL)
    socket.set_option(TcpInteger<TCP_KEEPINTVL>(IntervalSeconds));
#endif
#if defined(TCP_KEEPCNT)
    socket.set_option(TcpInteger<TCP_KEEPCNT>(Probes));
#endif
#if defined(TCP_USER_TIMEOUT)
    socket.set_option(TcpInteger<TCP_USER_TIMEOUT>(UnacknowledgedLimitMilliseconds));
#endif
}

} // namespace libvyrnet

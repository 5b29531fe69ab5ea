/*
 * Makes a connected loopback TCP pair and gives the test blocking, deadline-bounded operations on
 * its Peer end. All waiting goes through poll (WSAPoll on Windows) on the native handle. PeerRead,
 * SeesClose and PeerSeesClose poll before each read_some, so a read only runs once data or an end
 * of connection is ready.
 */
#include "LoopbackPair.h"

#include "detail/VyrThreadPool.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace vyrtest {

namespace {

bool WaitReadableHandle(asio::detail::socket_type handle, std::chrono::steady_clock::time_point deadline)
{
    // Asked once even at the deadline: a deadline of now asks whether it is readable already.
    const auto left = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count(), 0);
#ifdef _WIN32
    WSAPOLLFD descriptor{handle, POLLRDNORM, 0};
    // POLLRDNORM is WSAPoll's flag for normal data, which plays the part of POLLIN here.
    return ::WSAPoll(&descriptor, 1, static_cast<int>(left)) > 0;
#else
    pollfd descriptor{handle, POLLIN, 0};
    return ::poll(&descriptor, 1, static_cast<int>(left)) > 0;
#endif
}

} // namespace

bool WaitReadable(asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point deadline)
{
    return WaitReadableHandle(socket.native_handle(), deadline);
}

bool WaitReadable(asio::ip::tcp::acceptor& acceptor, std::chrono::steady_clock::time_point deadline)
{
    return WaitReadableHandle(acceptor.native_handle(), deadline);
}

bool SeesClose(asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t scratch[4096];
    // Reads and discards whatever arrives until a read fails. It returns false only when the
    // socket is not readable before the deadline.
    while (WaitReadable(socket, deadline)) {
        asio::error_code error;
        socket.read_some(asio::buffer(scratch), error);
        // An orderly close (asio::error::eof) and a reset both count as closed.
        if (error) return true;
    }
    return false;
}

// PeerContext is declared before Peer, so it is built first. Peer then runs only blocking calls on
// it and never runs the context.
LoopbackPair::LoopbackPair()
    : Local(libvyrnet::VyrThreadPool::Context())
    , Peer(PeerContext)
{
    // Port 0 lets the system pick a port. The acceptor listens before Local connects and is closed
    // at the end of the constructor, after its one accept.
    asio::ip::tcp::acceptor acceptor(PeerContext, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The connect completes against the listen backlog before accept is called, so one thread can
    // do both in turn.
    Local.connect(acceptor.local_endpoint());
    acceptor.accept(Peer);
}

void LoopbackPair::PeerWrite(const std::vector<uint8_t>& bytes) { asio::write(Peer, asio::buffer(bytes)); }

void LoopbackPair::PeerWrite(std::string_view bytes) { asio::write(Peer, asio::buffer(bytes.data(), bytes.size())); }

std::vector<uint8_t> LoopbackPair::PeerRead(size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> bytes(count);
    size_t got = 0;
    while (got < count && WaitReadable(Peer, deadline)) {
        asio::error_code error;
        const size_t n = Peer.read_some(asio::buffer(bytes.data() + got, count - got), error);
        // A failed read, such as the connection ending, stops the loop, and the bytes already read
        // are kept.
        if (error) break;
        got += n;
    }
    // Shrinks the result to what arrived, so a short vector means a timeout or an end of
    // connection.
    bytes.resize(got);
    return bytes;
}

bool LoopbackPair::PeerSeesClose(std::chrono::milliseconds timeout) { return SeesClose(Peer, timeout); }

} // namespace vyrtest

/*
 * A raw TCP endpoint that either connects to a port or accepts from a listener, writes texts
 * wrapped by MetadataFrame and reads frames. A frame is read as a 16-byte header and then the
 * number of payload bytes the header gives. The header and the payload share one deadline. Each
 * read is preceded by WaitReadable, so a silent peer cannot hold the caller past the timeout.
 */
#include "RawReceiver.h"

#include "FrameBytes.h"
#include "LoopbackPair.h"

#include <vector>

namespace vyrtest {

namespace {

// Reads exactly count bytes; false when the deadline passes or the connection ends first.
bool ReadExactly(asio::ip::tcp::socket& socket, uint8_t* data, size_t count,
                 std::chrono::steady_clock::time_point deadline)
{
    size_t got = 0;
    while (got < count) {
        if (!WaitReadable(socket, deadline)) return false;
        asio::error_code error;
        // read_some may return fewer bytes than asked, so the loop adds up what arrives.
        const size_t n = socket.read_some(asio::buffer(data + got, count - got), error);
        if (error) return false;
        got += n;
    }
    return true;
}

} // namespace

RawReceiver::RawReceiver(uint16_t port, const asio::ip::address& host) : Socket(Context)
{
    Socket.connect(asio::ip::tcp::endpoint(host, port));
}

RawReceiver::RawReceiver(asio::ip::tcp::acceptor& listener) : Socket(Context) { listener.accept(Socket); }

void RawReceiver::WriteText(std::string_view text) { asio::write(Socket, asio::buffer(MetadataFrame(text))); }

std::optional<std::string> RawReceiver::ReadText(std::chrono::milliseconds timeout)
{
    // One deadline covers both the header and the payload, so a whole frame takes at most timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t header[16];
    if (!ReadExactly(Socket, header, sizeof header, deadline)) return std::nullopt;
    // Bytes 12 to 15 hold the payload length, least significant first; for example 05 01 00 00
    // gives 5 + 256 = 261. The top byte is widened to uint32_t before the 24-bit shift.
    const uint32_t length = header[12] | (header[13] << 8) | (header[14] << 16) | (uint32_t{header[15]} << 24);
    std::string text(length, '\0');
    if (!ReadExactly(Socket, reinterpret_cast<uint8_t*>(text.data()), length, deadline)) return std::nullopt;
    return text;
}

bool RawReceiver::SeesClose(std::chrono::milliseconds timeout) { return vyrtest::SeesClose(Socket, timeout); }

void RawReceiver::Abort()
{
    // Linger on with a zero timeout makes close discard unsent data and send a reset instead of a
    // normal close.
    Socket.set_option(asio::socket_base::linger(true, 0));
    Socket.close();
}

} // namespace vyrtest

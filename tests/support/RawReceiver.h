#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyrtest {

// A plain TCP peer driven by the test: a client of a sender (on 127.0.0.1 unless told), or the
// source's end of a connection that a receiver opened. It writes control texts as metadata frames
// and reads what the other end sends, frame by frame.
class RawReceiver {
public:
    explicit RawReceiver(uint16_t port, const asio::ip::address& host = asio::ip::address_v4::loopback());
    // Takes the next connection waiting on the listener.
    explicit RawReceiver(asio::ip::tcp::acceptor& listener);

    void WriteText(std::string_view text);
    // The text of the next frame; none when the deadline passes or the connection ends first.
    std::optional<std::string> ReadText(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the sender closed the connection before the deadline (pending frames are skipped).
    bool SeesClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Closes the connection at once with a reset, as a receiver process that dies does.
    void Abort();

    asio::io_context Context;
    asio::ip::tcp::socket Socket;
};

} // namespace vyrtest

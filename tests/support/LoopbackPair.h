#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vyrtest {

// A connected pair of loopback TCP sockets on a port the system picks: Local lives on the
// library's thread pool (for the code under test), Peer is a plain blocking socket the test drives
// byte by byte.
struct LoopbackPair {
    LoopbackPair();

    asio::ip::tcp::socket Local;
    asio::io_context PeerContext;
    asio::ip::tcp::socket Peer;

    void PeerWrite(const std::vector<uint8_t>& bytes);
    void PeerWrite(std::string_view bytes);
    // Reads exactly count bytes; fewer when the deadline passes or the connection ends first.
    std::vector<uint8_t> PeerRead(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the connection was closed from the library's side before the deadline.
    bool PeerSeesClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

// Waits until the socket is readable (the acceptor has a connection to accept); false at the deadline.
bool WaitReadable(asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point deadline);
bool WaitReadable(asio::ip::tcp::acceptor& acceptor, std::chrono::steady_clock::time_point deadline);

// True when the other end closed the connection before the deadline; what arrives first is read and
// dropped.
bool SeesClose(asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout);

} // namespace vyrtest

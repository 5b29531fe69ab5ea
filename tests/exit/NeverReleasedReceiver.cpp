// A program that ends while a receiver nobody released keeps failing to connect: the receiver
// looks for a closed loopback port, so its connects fail and its reconnects go on until the
// process ends. It stops after a random few milliseconds, so that the end meets the receiver at
// every step of its loop. With the argument "fallback" it makes no VyrLibrary and relies on the
// process-exit hook instead. With the library's end, no thread of the library is left once it has
// run (exit code 3 otherwise), so no handler can run after main returns.
#include "VyrLibrary.h"
#include "VyrReceive.h"

#include "ThreadCount.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace {

// A loopback port that nothing listens on: bound once by the system's choice, then closed.
unsigned short ClosedPort()
{
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

} // namespace

int main(int argc, char** argv)
{
    using namespace libvyrnet;
    const std::size_t threadsBefore = vyrtest::ThreadCount();
    std::optional<VyrLibrary> library;
    if (argc < 2 || std::string(argv[1]) != "fallback") library.emplace();
    const std::string url = "vyr://127.0.0.1:" + std::to_string(ClosedPort());
    static std::shared_ptr<VyrReceive> kept;
    kept = VyrReceive::Create(url, VyrFrameType::Metadata, VyrPreferredVideoFormat{}, VyrReceiveFlags::None);
    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)));
    if (!library) return 0;
    library.reset();
    return vyrtest::ThreadCountReturnsTo(threadsBefore) ? 0 : 3;
}

// An idle accepted connection leaves its buffers untouched: the resident memory a sender gains by
// accepting and greeting many connections that then send nothing stays within a small bound per
// connection. The program holds this one test, so it measures in a process of its own.
#include "ResidentMemory.h"
#include "TestSenders.h"
#include "VyrSend.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A plain client socket connected to the port once the sender has greeted it; -1 on failure.
int ConnectGreeted(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pollfd descriptor{fd, POLLIN, 0};
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::poll(&descriptor, 1, 10000) <= 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

size_t Listed(const libvyrnet::VyrSend& sender)
{
    const auto channels = sender.Channels();
    return channels ? channels->size() : 0;
}

TEST(VyrIdleConnection, ManyIdleAcceptedConnectionsStayWithinTheirResidentBound)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators touch and shadow every allocation";
#endif
    constexpr int Connections = 200;
    constexpr int64_t BoundKiB = 64;
    std::string folder = (fs::temp_directory_path() / "vyr-idle-storage-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    setenv("VYR_STORAGE_PATH", folder.c_str(), 1);
    {
        vyrtest::TestSenders senders;
        const auto sender = senders.Make();
        const uint16_t port = vyrtest::PortOf(*sender);
        // The first connection brings up what is made once (threads, the connection list).
        std::vector<int> fds{ConnectGreeted(port)};
        const int64_t before = vyrtest::ResidentKiB();
        for (int i = 0; i < Connections; ++i) fds.push_back(ConnectGreeted(port));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Listed(*sender) < fds.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int64_t grown = vyrtest::ResidentKiB() - before;
        EXPECT_EQ(Listed(*sender), fds.size());
        for (int fd : fds) {
            EXPECT_GE(fd, 0);
            if (fd >= 0) ::close(fd);
        }
        EXPECT_LE(grown, BoundKiB * Connections) << grown / Connections << " KiB per idle connection";
    }
    fs::remove_all(folder);
}

} // namespace

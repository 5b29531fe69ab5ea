// Resident memory of an idle accepted connection, measured in a fresh process: a sender accepts
// and greets 1,000 connections that then send nothing, and the growth of this process's resident
// memory is divided among them. The clients' sockets are kernel memory and do not count.
#include "BenchReport.h"
#include "ResidentMemory.h"
#include "VyrAddress.h"
#include "VyrLibrary.h"
#include "VyrSend.h"
#include "VyrSettings.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

constexpr int Connections = 1000;

void AwaitGreeting(int fd)
{
    pollfd descriptor{fd, POLLIN, 0};
    if (::poll(&descriptor, 1, 10000) <= 0) throw std::runtime_error("no greeting");
}

size_t Listed(const VyrSend& sender)
{
    const auto channels = sender.Channels();
    return channels ? channels->size() : 0;
}

void Measure()
{
    VyrSettings::GetInstance().SetString("NetworkPortStart", "20000");
    VyrSettings::GetInstance().SetString("NetworkPortEnd", "32000");
    const auto sender = VyrSend::Create("Idle Bench", VyrQuality::Default);
    const auto port = static_cast<uint16_t>(sender->Address()->Port.load());
    // One connection first, so the thread pool and everything else made once is there before.
    std::vector<int> fds{vyrbench::ConnectLoopback(port)};
    AwaitGreeting(fds.back());
    const int64_t before = vyrtest::ResidentKiB();
    for (int i = 0; i < Connections; ++i) {
        fds.push_back(vyrbench::ConnectLoopback(port));
        AwaitGreeting(fds.back());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Listed(*sender) < fds.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t after = vyrtest::ResidentKiB();
    vyrbench::Report("idle accepted connection resident (1,000 connections)", -1,
                     static_cast<double>(after - before) / Connections, "KiB", "product <= 64");
    sender->Dispose();
    for (int fd : fds) ::close(fd);
}

} // namespace

int main()
{
    // The library ends in order before the program returns.
    libvyrnet::VyrLibrary library;
    std::string folder = (std::filesystem::temp_directory_path() / "vyr-idle-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
    setenv("VYR_STORAGE_PATH", folder.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    vyrbench::RaiseDescriptorLimit();
    Measure();
    std::filesystem::remove_all(folder);
    return 0;
}

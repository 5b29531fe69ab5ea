#pragma once

// What every benchmark program shares: the one result line per figure that scripts/bench.sh reads,
// and plain blocking loopback sockets for the baselines.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyrbench {

// One figure: "BENCH<TAB>name<TAB>baseline or -<TAB>product<TAB>unit<TAB>goal" on standard output.
// A negative baseline means the figure has none.
inline void Report(const std::string& name, double baseline, double product, const std::string& unit,
                   const std::string& goal)
{
    std::string base = "-";
    if (baseline >= 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6g", baseline);
        base = text;
    }
    std::printf("BENCH\t%s\t%s\t%.6g\t%s\t%s\n", name.c_str(), base.c_str(), product, unit.c_str(), goal.c_str());
    std::fflush(stdout);
}

// Lifts the descriptor limit to its hard maximum: a thousand connections need two thousand.
inline void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

inline int ConnectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// A plain listener on a loopback port the system picks, with the system's maximum backlog.
class PlainListener {
public:
    PlainListener()
    {
        Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(Fd, SOMAXCONN) != 0 || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listen failed");
        Port = ntohs(address.sin_port);
    }
    ~PlainListener() { ::close(Fd); }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    int Accept() const
    {
        const int fd = ::accept(Fd, nullptr, nullptr);
        if (fd < 0) throw std::runtime_error("accept failed");
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }

    int Fd = -1;
    uint16_t Port = 0;
};

inline void WriteAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

inline void WriteAll(int fd, const std::vector<uint8_t>& bytes) { WriteAll(fd, bytes.data(), bytes.size()); }

// Context switches (voluntary and not) of this process's threads so far, summed per thread name.
inline std::map<std::string, long> ContextSwitchesByThread()
{
    std::map<std::string, long> switches;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* task = tasks ? ::readdir(tasks) : nullptr) {
        if (task->d_name[0] == '.') continue;
        const std::string folder = std::string("/proc/self/task/") + task->d_name;
        std::string name;
        std::getline(std::ifstream(folder + "/comm"), name);
        std::ifstream status(folder + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos) switches[name] += std::stol(line.substr(line.find(':') + 1));
    }
    if (tasks) ::closedir(tasks);
    return switches;
}

} // namespace vyrbench

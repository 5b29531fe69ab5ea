// test-platforms: posix
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// The environment of this process, which the spawned program receives unchanged.
extern char** environ;

namespace vyrtest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the program. The dup2 copies onto descriptors 1 and 2
    // do not carry that flag, so the program inherits only its output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // posix_spawnp returns the error number itself and does not set errno, which is why
    // strerror(rc) is used below.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the write end at once. Without this, read would never see end of file,
    // because the parent's own copy would keep the pipe open.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    fd = fds[0];
}

ChildProcess::~ChildProcess()
{
    Stop();
    if (fd >= 0) {
        close(fd);
    }
}

std::string ChildProcess::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    ChildProcess child(argv);
    child.ReadToEnd(timeout);
    // Stop reaps the program even when the timeout cut reading short, and whatever was read until
    // then is returned.
    child.Stop();
    return child.output;
}

bool ChildProcess::ReadSome(std::chrono::steady_clock::time_point deadline)
{
    if (ended) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll counts as progress, so the caller retries with the same deadline.
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
        return true;
    }
    // Zero bytes means end of file. Any other read error is treated the same way: ended is set and
    // later calls read nothing.
    if (n <= 0) {
        ended = true;
        return false;
    }
    output.append(buffer, static_cast<size_t>(n));
    return true;
}

bool ChildProcess::WaitForLine(std::string_view text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t end;
        // scanned marks the first byte not yet checked, so each complete line is tested once
        // across calls and a trailing partial line waits for its newline. With output "ab\ncd",
        // one pass checks only "ab" and leaves scanned at 3.
        while ((end = output.find('\n', scanned)) != std::string::npos) {
            const std::string_view line(output.data() + scanned, end - scanned);
            scanned = end + 1;
            if (line.find(text) != std::string_view::npos) {
                return true;
            }
        }
        if (!ReadSome(deadline)) {
            return false;
        }
    }
}

bool ChildProcess::ReadToEnd(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Returns false when the deadline came first, because ReadSome leaves ended unset in that
    // case.
    while (ReadSome(deadline)) {
    }
    return ended;
}

int ChildProcess::Stop()
{
    if (pid < 0) {
        return -1;
    }
    // Sends SIGTERM, then checks up to 200 times, 10 ms apart (about two seconds), before SIGKILL
    // and a blocking wait. pid is reset to -1 so a second Stop, such as the destructor's, returns
    // -1 at once.
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
}

} // namespace vyrtest

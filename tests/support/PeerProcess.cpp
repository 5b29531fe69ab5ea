// test-platforms: posix
#include "PeerProcess.h"

#include "ResidentMemory.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vyrtest {

bool PeerProcess::Channel::Read(uint64_t& value) const
{
    auto* bytes = reinterpret_cast<char*>(&value);
    size_t done = 0;
    // read may return fewer bytes than asked, so the loop goes on until all eight are in. Values
    // travel in native byte order, which both forked processes share.
    while (done < sizeof value) {
        const ssize_t n = ::read(In, bytes + done, sizeof value - done);
        if (n < 0 && errno == EINTR) continue;
        // End of input (0) or an error ends the read, even partway through a value.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void PeerProcess::Channel::Write(uint64_t value) const
{
    const auto* bytes = reinterpret_cast<const char*>(&value);
    size_t done = 0;
    while (done < sizeof value) {
        const ssize_t n = ::write(Out, bytes + done, sizeof value - done);
        if (n < 0 && errno == EINTR) continue;
        // Any result other than EINTR that moves no bytes throws.
        if (n <= 0) throw std::runtime_error("the peer process is gone");
        done += static_cast<size_t>(n);
    }
}

PeerProcess::PeerProcess(const std::function<int(const Channel&)>& body)
{
    // fork copies only the calling thread. A count other than 1 throws, including the 0 that
    // ProcessStatus gives when /proc cannot be read.
    if (ProcessStatus("Threads:") != 1) throw std::logic_error("a peer process is forked only from a single thread");
    int down[2];
    int up[2];
    // O_CLOEXEC keeps these pipe ends out of any program started with exec.
    if (::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        throw std::runtime_error("pipe failed");
    }
    // Flushing first keeps output that is still buffered from being written twice, once by each
    // process.
    std::fflush(nullptr);
    Pid = ::fork();
    if (Pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        // The child exits with 2 when the body throws.
        int result = 2;
        try {
            result = body(Channel(down[0], up[1]));
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "peer process: %s\n", failure.what());
        }
        // _exit skips atexit handlers and static destructors, so anything the body printed is
        // flushed here.
        std::fflush(nullptr);
        ::_exit(result);
    }
    ::close(down[0]);
    ::close(up[1]);
    ToChild = down[1];
    FromChild = up[0];
    // The child's ends are already closed at this point, so a failed fork only has to close the
    // parent's two.
    if (Pid < 0) {
        ::close(ToChild);
        ::close(FromChild);
        throw std::runtime_error("fork failed");
    }
    // The parent reads what the child wrote on up and writes into down, the reverse of the child's
    // Channel.
    Parent = Channel(FromChild, ToChild);
}

PeerProcess::~PeerProcess()
{
    ::close(ToChild);
    ::close(FromChild);
    int status = 0;
    // The pipes are closed first, so a child blocked in Read sees end of input and returns;
    // waitpid is retried on EINTR until the child is reaped.
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
}

uint64_t PeerProcess::Read() const
{
    uint64_t value = 0;
    if (!Parent.Read(value)) throw std::runtime_error("the peer process ended");
    return value;
}

} // namespace vyrtest

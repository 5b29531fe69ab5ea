#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace vyrtest {

// A peer run in a process of its own, so that what it costs never shows in this process's memory
// or CPU time. It is forked at construction, which is safe only while this process runs one
// thread: the constructor throws std::logic_error otherwise. The two talk in 64-bit numbers over a
// pipe each way. The body runs in the child and ends when it returns (the child then exits at once
// with the result, without running this process's exit handlers); the destructor closes the
// parent's ends, so a body that reads until end of input ends, and reaps the child.
class PeerProcess {
public:
    // Ends of the pipes as the body sees them.
    class Channel {
    public:
        Channel(int in, int out) : In(in), Out(out) {}
        // False at end of input.
        bool Read(uint64_t& value) const;
        void Write(uint64_t value) const;

    private:
        int In;
        int Out;
    };

    explicit PeerProcess(const std::function<int(const Channel&)>& body);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void Write(uint64_t value) const { Parent.Write(value); }
    // Throws std::runtime_error when the child ended first.
    uint64_t Read() const;

private:
    pid_t Pid = -1;
    int ToChild = -1;
    int FromChild = -1;
    Channel Parent{-1, -1};
};

} // namespace vyrtest

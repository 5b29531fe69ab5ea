#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace libvyrnet {

// Host-name look-ups on threads of their own, several hosts side by side. A name server that never
// answers keeps a look-up waiting for seconds, which must hold up no pool thread, no lock and no
// look-up of another host: callers start one and hear of it later. Look-ups of a host already
// waited for are shared. An address literal needs none and is answered by VyrUtils::LookUpHost at
// once.
class VyrHostLookup {
public:
    VyrHostLookup() = delete;

    struct Answer {
        // The host's addresses in the resolver's order; none when it failed.
        std::vector<asio::ip::address> Addresses;
        // The failure's full text; empty when the look-up succeeded.
        std::string Failure;
    };
    using Callback = std::function<void(const Answer&)>;

    // Threads are made as hosts wait with none idle, up to this many, and kept until the end. Each
    // receiver waits for one host at a time, so only a program with more receivers than this, all
    // waiting for hosts whose name server is silent, has a host wait for a thread.
    static constexpr std::size_t MaxThreads = 32;

    // Looks the host up; done runs later on the thread pool, with no lock of the look-up's held.
    static void Start(const std::string& host, Callback done);

    // The library's end: waiting callers are dropped, later ones too. Idle threads are joined; one
    // inside a look-up that cannot be interrupted ends by itself once the look-up returns, touching
    // nothing but the look-ups' own state, which is never destroyed.
    static void End();
};

} // namespace libvyrnet

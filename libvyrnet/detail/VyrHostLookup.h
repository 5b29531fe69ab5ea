#pragma once

#include <asio/ip/address.hpp>

#include <functional>
#include <string>
#include <vector>

namespace libvyrnet {

// Host-name look-ups on a thread of their own. A name server that never answers keeps a look-up
// waiting for seconds, which must hold up no pool thread and no lock: callers start one and hear
// of it later. Look-ups of a host already waited for are shared. An address literal needs none and
// is answered by VyrUtils::LookUpHost at once.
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

    // Looks the host up; done runs later on the thread pool, with no lock of the look-up's held.
    static void Start(const std::string& host, Callback done);

    // The library's end: waiting callers are dropped, later ones too. The thread is joined when it
    // is idle; one inside a look-up that cannot be interrupted ends by itself once the look-up
    // returns, touching nothing but the look-ups' own state, which is never destroyed.
    static void End();
};

} // namespace libvyrnet

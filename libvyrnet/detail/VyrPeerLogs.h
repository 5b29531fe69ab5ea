#pragma once

#include "detail/VyrRepeatedLog.h"

#include <asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace libvyrnet {

// A sender's logs of its peers, one per remote address: the connections of one address share it,
// so a peer that connects and closes again and again has its first few lines of each kind written
// and the rest summed up once a minute, while peers of other addresses keep lines of their own.
// At most MaxAddresses are kept, the one used longest ago goes first: a log is written out when
// its last holder lets it go (the list, or the last connection that still uses it). Any thread.
class VyrPeerLogs {
public:
    static constexpr std::size_t MaxAddresses = 64;
    // Lines of each kind written in full per address and minute before they are counted.
    static constexpr int FullLines = 10;

    explicit VyrPeerLogs(VyrRepeatedLog::Clock::duration period = std::chrono::minutes(1));

    std::shared_ptr<VyrRepeatedLog> For(const asio::ip::address& address);
    // Lets every log go: those no connection uses any more are written out now.
    void Clear();

    std::size_t Count();

private:
    struct Entry {
        asio::ip::address Address;
        std::shared_ptr<VyrRepeatedLog> Log;
    };

    const VyrRepeatedLog::Clock::duration Period;
    std::mutex Lock;
    // The address used last at the back.
    std::vector<Entry> Entries;
};

} // namespace libvyrnet

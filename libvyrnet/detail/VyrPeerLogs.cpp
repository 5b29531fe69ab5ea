#include "detail/VyrPeerLogs.h"

#include <algorithm>
#include <utility>

namespace libvyrnet {

VyrPeerLogs::VyrPeerLogs(VyrRepeatedLog::Clock::duration period) : Period(period) {}

std::shared_ptr<VyrRepeatedLog> VyrPeerLogs::For(const asio::ip::address& address)
{
    // IPv4 peers of a dual-stack listener come as IPv4-mapped addresses; either form is one peer.
    const asio::ip::address key =
        address.is_v6() && address.to_v6().is_v4_mapped()
            ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()))
            : address;
    std::shared_ptr<VyrRepeatedLog> evicted;
    std::scoped_lock lock(Lock);
    const auto known = std::find_if(Entries.begin(), Entries.end(), [&](const Entry& e) { return e.Address == key; });
    if (known != Entries.end()) {
        std::rotate(known, known + 1, Entries.end());
        return Entries.back().Log;
    }
    if (Entries.size() >= MaxAddresses) {
        evicted = std::move(Entries.front().Log);
        Entries.erase(Entries.begin());
    }
    // Written out by whoever lets it go last, so no count is lost with an address that left the list.
    std::shared_ptr<VyrRepeatedLog> log(new VyrRepeatedLog(Period, FullLines), [](VyrRepeatedLog* done) {
        done->Flush();
        delete done;
    });
    Entries.push_back(Entry{key, log});
    return log;
}

void VyrPeerLogs::Clear()
{
    std::vector<Entry> taken;
    {
        std::scoped_lock lock(Lock);
        taken.swap(Entries);
    }
}

std::size_t VyrPeerLogs::Count()
{
    std::scoped_lock lock(Lock);
    return Entries.size();
}

} // namespace libvyrnet

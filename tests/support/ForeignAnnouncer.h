#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vyrtest {

// Another host on the private namespace's link, as far as its DNS-SD daemon can tell: announces one
// "_vyr._tcp" service from the address 10.77.1.9 (a host name of its own, port and address records)
// five times a second, as a host that holds the name and defends it would, until it is released; it
// then says goodbye. Sent out of the link's far end (vnet1, scripts/netns-run.sh), which needs root.
class ForeignAnnouncer {
public:
    static constexpr const char* Address = "10.77.1.9";

    // Throws std::system_error when the socket cannot be set up.
    ForeignAnnouncer(const std::string& instance, const std::string& host, uint16_t port);
    ~ForeignAnnouncer();
    ForeignAnnouncer(const ForeignAnnouncer&) = delete;
    ForeignAnnouncer& operator=(const ForeignAnnouncer&) = delete;

private:
    // The multicast DNS response with the service's records, each with this time to live.
    std::vector<uint8_t> Announcement(uint32_t ttl) const;
    void Send(const std::vector<uint8_t>& packet) const;

    std::string Instance;
    std::string Host;
    uint16_t Port;
    int Socket = -1;
    std::atomic<bool> Stopping{false};
    std::thread Thread;
};

} // namespace vyrtest

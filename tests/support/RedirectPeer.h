#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libvyrnet {
class VyrChannel;
}

namespace vyrtest {

// A plain metadata subscriber connected to a sender over loopback that records, in order, the
// address of every redirect document the sender sends it.
class RedirectPeer {
public:
    explicit RedirectPeer(uint16_t port);
    ~RedirectPeer();
    RedirectPeer(const RedirectPeer&) = delete;
    RedirectPeer& operator=(const RedirectPeer&) = delete;

    std::vector<std::optional<std::string>> Redirects() const;
    // Waits until count documents have arrived; false at the deadline.
    bool WaitForRedirects(size_t count) const;

private:
    mutable std::mutex Lock;
    std::vector<std::optional<std::string>> Received;
    std::shared_ptr<libvyrnet::VyrChannel> Channel;
};

} // namespace vyrtest

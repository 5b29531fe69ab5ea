#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvyrnet {
class VyrChannel;
class VyrSend;
}

namespace vyrtest {

// A plain metadata subscriber connected to a sender over loopback that records, in order, the
// address of every redirect document the sender sends it.
class RedirectPeer {
public:
    // Sent after the subscription: the sender's connection shows VyrQuality::High once both are handled.
    static constexpr std::string_view HandledMarker = R"(<VyrSettings Quality="High" />)";

    explicit RedirectPeer(uint16_t port);
    ~RedirectPeer();
    RedirectPeer(const RedirectPeer&) = delete;
    RedirectPeer& operator=(const RedirectPeer&) = delete;

    // How many peers the sender has finished handling the subscription of: a document sent after
    // that reaches each once, while a subscription still being handled could bring its peer up to
    // date with the same document again.
    static int HandledOn(const libvyrnet::VyrSend& sender);

    std::vector<std::optional<std::string>> Redirects() const;
    // Waits until count documents have arrived; false at the deadline.
    bool WaitForRedirects(size_t count) const;

private:
    mutable std::mutex Lock;
    std::vector<std::optional<std::string>> Received;
    std::shared_ptr<libvyrnet::VyrChannel> Channel;
};

} // namespace vyrtest

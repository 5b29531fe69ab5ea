#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace libvyrnet {
class VyrRedirect;
class VyrSend;
}

namespace vyrtest {

// Senders of one test, each under a name of its own, released when the object goes away.
class TestSenders {
public:
    TestSenders() = default;
    ~TestSenders();
    TestSenders(const TestSenders&) = delete;
    TestSenders& operator=(const TestSenders&) = delete;

    std::shared_ptr<libvyrnet::VyrSend> Make();
    const std::vector<std::shared_ptr<libvyrnet::VyrSend>>& All() const { return Senders; }

private:
    std::vector<std::shared_ptr<libvyrnet::VyrSend>> Senders;
};

// The sender's redirect, made and stored the way the router does it.
std::shared_ptr<libvyrnet::VyrRedirect> RedirectOf(const std::shared_ptr<libvyrnet::VyrSend>& sender);
std::string NameOf(const libvyrnet::VyrSend& sender);
uint16_t PortOf(const libvyrnet::VyrSend& sender);
// How many of the sender's current connections have subscribed to every kind in bits (1 metadata,
// 2 video, 4 audio); bits 0 counts them all.
int SubscribedConnections(const libvyrnet::VyrSend& sender, int32_t bits);

} // namespace vyrtest

/*
 * A libvyrnet channel connects to a sender over loopback and subscribes to metadata. It records
 * the redirect carried by each RedirectChanged event in arrival order. The event handler appends
 * under the same mutex that Redirects copies under. HandledOn inspects the sender's own
 * connections, not this peer. It counts those that hold the metadata subscription and the High
 * quality that HandledMarker requests.
 */
#include "RedirectPeer.h"

#include "detail/VyrChannel.h"
#include "detail/VyrControlTexts.h"
#include "VyrMetadata.h"
#include "VyrSend.h"
#include "detail/VyrThreadPool.h"
#include "WaitUntil.h"

#include <asio.hpp>

#include <algorithm>

namespace vyrtest {

using namespace libvyrnet;

RedirectPeer::RedirectPeer(uint16_t port)
{
    asio::ip::tcp::socket socket(VyrThreadPool::Context());
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    Channel = VyrChannel::Create(std::move(socket), VyrFrameType::Metadata, nullptr, nullptr);
    // The handler is added before StartReceive, so no event arriving on the new channel is missed.
    Channel->Changed.Add([this](VyrChannel& channel, const VyrEventArgs& args) {
        if (args.Type != VyrEventType::RedirectChanged) return;
        std::scoped_lock lock(Lock);
        Received.push_back(channel.Redirect());
    });
    Channel->StartReceive();
    Channel->Send(VyrMetadata(std::string(VyrControlTexts::SubscribeMetadata)));
    // The sender handles a connection's texts in order, so once it holds this quality it has also
    // finished handling the subscription (which may bring the connection up to date).
    Channel->Send(VyrMetadata(std::string(HandledMarker)));
}

// The channel was made with this object's `this` captured in its handler, and it is disposed here
// as this object goes.
RedirectPeer::~RedirectPeer() { Channel->Dispose(); }

int RedirectPeer::HandledOn(const VyrSend& sender)
{
    const auto connections = sender.Channels();
    // A sender with no channel list counts as 0.
    if (!connections) return 0;
    return static_cast<int>(std::count_if(connections->begin(), connections->end(), [](const auto& connection) {
        // Bit 1 is the metadata subscription. High quality is what HandledMarker asks for, and the
        // sender handles it only after the subscription.
        return (connection.Channel->Subscriptions() & 1) != 0 && connection.Channel->Quality() == VyrQuality::High;
    }));
}

std::vector<std::optional<std::string>> RedirectPeer::Redirects() const
{
    std::scoped_lock lock(Lock);
    // A copy is returned, so the caller reads it without holding the lock.
    return Received;
}

bool RedirectPeer::WaitForRedirects(size_t count) const
{
    // WaitUntil's default limit of 15 seconds applies.
    return WaitUntil([&] { return Redirects().size() >= count; });
}

} // namespace vyrtest

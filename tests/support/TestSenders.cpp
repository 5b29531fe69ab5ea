/*
 * Makes senders under fresh names and disposes all of them when the holder goes. Free helpers read
 * a sender's address, port and subscribed connections.
 */
#include "TestSenders.h"

#include "FreshName.h"
#include "VyrAddress.h"
#include "detail/VyrChannel.h"
#include "VyrRedirect.h"
#include "VyrSend.h"

namespace vyrtest {

using namespace libvyrnet;

TestSenders::~TestSenders()
{
    // Dispose is called on each sender made by Make; callers may still hold their shared_ptr
    // copies.
    for (const auto& sender : Senders) sender->Dispose();
}

std::shared_ptr<VyrSend> TestSenders::Make()
{
    Senders.push_back(VyrSend::Create(FreshName("Sender"), VyrQuality::Default));
    return Senders.back();
}

std::shared_ptr<VyrRedirect> RedirectOf(const std::shared_ptr<VyrSend>& sender)
{
    auto redirect = std::make_shared<VyrRedirect>(sender);
    // The redirect keeps the sender, and the sender stores the redirect, so both refer to each
    // other.
    sender->Redirect = redirect;
    return redirect;
}

std::string NameOf(const VyrSend& sender) { return sender.Address()->ToString(); }

uint16_t PortOf(const VyrSend& sender) { return static_cast<uint16_t>(sender.Address()->Port.load()); }

int SubscribedConnections(const VyrSend& sender, int32_t bits)
{
    const auto connections = sender.Channels();
    // With no channel list the count is 0.
    if (!connections) return 0;
    int count = 0;
    for (const auto& connection : *connections)
        if ((connection.Channel->Subscriptions() & bits) == bits) ++count;
    return count;
}

} // namespace vyrtest

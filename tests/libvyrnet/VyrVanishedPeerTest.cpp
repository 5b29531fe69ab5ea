// test-labels: threaded
// A peer whose host vanishes (its link goes down: no FIN, no RST) is found dead within about 15
// seconds, on a connection a sender accepted and on one a receiver opened, and that connection then
// ends like any other. The test runs in a network namespace of its own; the peer in a second one.
#include "ForkedChild.h"
#include "PeerNetwork.h"
#include "RawReceiver.h"
#include "detail/VyrControlTexts.h"
#include "VyrMetadata.h"
#include "VyrReceive.h"
#include "VyrSend.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

using namespace libvyrnet;
using namespace std::chrono_literals;
using vyrtest::PeerNetwork;
using vyrtest::RawReceiver;
using vyrtest::WaitUntil;

namespace {

// About 15 s to find the peer dead, with room for a loaded machine.
constexpr auto DeadPeerDeadline = 30s;

size_t ChannelCount(const VyrSend& sender)
{
    const auto channels = sender.Channels();
    return channels ? channels->size() : 0;
}

TEST(VyrVanishedPeer, ConnectionsToAHostWhoseLinkWentDownEndWithinAboutFifteenSeconds)
{
    const int status = vyrtest::RunInPrivateNetwork([] {
        PeerNetwork peer;
        const auto local = asio::ip::make_address(PeerNetwork::LocalAddress);
        const auto remote = asio::ip::make_address(PeerNetwork::PeerAddress);

        // The peer receives from our sender and reports Program.
        const auto sender = VyrSend::Create("Vanishing audience", VyrQuality::Default);
        std::optional<RawReceiver> audience;
        peer.Run([&] { audience.emplace(sender->Address()->Port.load(), local); });
        audience->WriteText(VyrControlTexts::SubscribeMetadata);
        audience->WriteText(VyrControlTexts::TallyProgram);
        ASSERT_TRUE(WaitUntil([&] { return sender->CachedTally().Program == 1; }));

        // Our receiver takes metadata from the peer's source.
        asio::io_context context;
        std::optional<asio::ip::tcp::acceptor> listener;
        peer.Run([&] { listener.emplace(context, asio::ip::tcp::endpoint(remote, 0)); });
        const auto receiver = VyrReceive::Create("vyr://" + remote.to_string() + ":"
                                                     + std::to_string(listener->local_endpoint().port()),
                                                 VyrFrameType::Metadata, VyrPreferredVideoFormat{}, VyrReceiveFlags::None);
        std::optional<RawReceiver> source;
        peer.Run([&] { source.emplace(*listener); });
        ASSERT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }));

        peer.TakeLinkDown();
        // The sender now has data the peer will never acknowledge: no probe goes out meanwhile, so
        // this connection ends only through the limit on unacknowledged data.
        sender->SendMetadata(VyrMetadata(std::string(VyrControlTexts::TallyNone)));

        EXPECT_TRUE(WaitUntil([&] { return ChannelCount(*sender) == 0 && !receiver->IsConnected(); }, DeadPeerDeadline))
            << "connections left on the sender: " << ChannelCount(*sender)
            << ", receiver connected: " << receiver->IsConnected();
        // The tally is counted again just after the connection leaves the list.
        EXPECT_TRUE(WaitUntil([&] { return sender->CachedTally().Program == 0; }));

        receiver->Dispose();
        sender->Dispose();
        peer.Run([&] {
            source.reset();
            audience.reset();
            listener.reset();
        });
    });
    EXPECT_EQ(status, 0);
}

} // namespace

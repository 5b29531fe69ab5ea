// test-labels: netns threaded
// Receivers and senders of one process over loopback, redirected the way the router redirects
// its outputs. Receivers find sources by full name, so the registry needs the namespace's Avahi
// daemon.
#include "DbusTsanSuppressions.h"
#include "FreshName.h"
#include "LogCapture.h"
#include "RawReceiver.h"
#include "RedirectPeer.h"
#include "TestSenders.h"
#include "VyrAddress.h"
#include "detail/VyrChannel.h"
#include "detail/VyrControlTexts.h"
#include "VyrDiscovery.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;
using namespace vyrtest;

namespace {

constexpr int32_t VideoBits = 1 | 2;
constexpr int32_t AudioBits = 4;
const VyrFrameType AllKinds = VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata;

// The registry's own lock, so that a test can hold it and keep the registry busy.
struct RegistryLock : VyrDiscovery {
    static std::recursive_mutex& Of(VyrDiscovery& registry) { return registry.*(&RegistryLock::Lock); }
};

std::string UrlOf(uint16_t port) { return "vyr://127.0.0.1:" + std::to_string(port); }

class RedirectEndToEnd : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& receiver : Receivers) receiver->Dispose();
    }

    std::shared_ptr<VyrReceive> MakeReceiver(const std::string& address)
    {
        Receivers.push_back(VyrReceive::Create(address, AllKinds, VyrPreferredVideoFormat{}, VyrReceiveFlags::None));
        return Receivers.back();
    }

    // The receiver's video and audio connections are on this sender and on none of the others;
    // redirect monitors, which take metadata alone, do not count.
    bool ConnectedTo(VyrReceive& receiver, const VyrSend& sender)
    {
        return WaitUntil([&] {
            if (!receiver.IsConnected()) return false;
            for (const auto& other : Senders.All()) {
                const int expected = other.get() == &sender ? 1 : 0;
                if (SubscribedConnections(*other, VideoBits) != expected) return false;
                if (SubscribedConnections(*other, AudioBits) != expected) return false;
            }
            return true;
        });
    }

    // Every receiver has its video and its audio connection on the sender.
    bool AllOn(const VyrSend& sender)
    {
        const int count = static_cast<int>(Receivers.size());
        return WaitUntil([&] {
            return SubscribedConnections(sender, VideoBits) == count && SubscribedConnections(sender, AudioBits) == count;
        });
    }

    // The side channel's monitor is connected to the source the receiver was first given, and the
    // source counts subscribers metadata connections in all (so its next document reaches them).
    static bool SideChannelOn(VyrReceive& receiver, const VyrSend& source, int subscribers = 1)
    {
        return WaitUntil([&] {
            const std::shared_ptr<VyrRedirect> side = receiver.Redirect;
            const auto monitor = side ? side->MonitorConnection() : nullptr;
            return monitor && monitor->GetAddress() == NameOf(source) && monitor->IsConnected() &&
                   SubscribedConnections(source, 1) == subscribers;
        });
    }

    // A receiver given A, sent to B by A's redirect, with its side channel on A.
    std::shared_ptr<VyrReceive> RedirectedReceiver(const std::shared_ptr<VyrSend>& a, const std::shared_ptr<VyrSend>& b)
    {
        RedirectOf(a)->SetRedirect(NameOf(*b));
        auto receiver = MakeReceiver(NameOf(*a));
        EXPECT_TRUE(ConnectedTo(*receiver, *b));
        EXPECT_TRUE(SideChannelOn(*receiver, *a));
        return receiver;
    }

    TestSenders Senders;
    std::vector<std::shared_ptr<VyrReceive>> Receivers;
};

TEST_F(RedirectEndToEnd, AReceiverFollowsItsSourceThroughTheSideChannel)
{
    LogCapture log;
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto c = Senders.Make();
    auto receiver = MakeReceiver(NameOf(*a));
    ASSERT_TRUE(ConnectedTo(*receiver, *a));

    auto redirect = RedirectOf(a);
    redirect->SetRedirect(NameOf(*b));
    ASSERT_TRUE(ConnectedTo(*receiver, *b));
    EXPECT_TRUE(log.WaitForLine("VyrReceive", "First redirect of " + NameOf(*a) + " to " + NameOf(*b)));
    ASSERT_TRUE(SideChannelOn(*receiver, *a));

    redirect->SetRedirect(NameOf(*c));
    ASSERT_TRUE(ConnectedTo(*receiver, *c));
    EXPECT_TRUE(log.WaitForLine("VyrReceive", "Redirecting " + NameOf(*a) + " to " + NameOf(*c)));

    redirect->SetRedirect("");
    ASSERT_TRUE(ConnectedTo(*receiver, *a));
    EXPECT_TRUE(SideChannelOn(*receiver, *a, 2));
}

// The receivers all reconnect at the same moment; none may be lost in the new source's listen queue,
// and nobody polls them.
TEST_F(RedirectEndToEnd, ThirtyReceiversSwitchedAtOnceAllArrive)
{
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto c = Senders.Make();
    for (int i = 0; i < 30; ++i) MakeReceiver(NameOf(*a));
    ASSERT_TRUE(AllOn(*a));

    auto redirect = RedirectOf(a);
    redirect->SetRedirect(NameOf(*b));
    EXPECT_TRUE(AllOn(*b));
    redirect->SetRedirect(NameOf(*c));
    EXPECT_TRUE(AllOn(*c));
}

TEST_F(RedirectEndToEnd, ReceiversRedirectedFromOneSourceWatchItThroughOneMonitor)
{
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto c = Senders.Make();
    for (int i = 0; i < 3; ++i) MakeReceiver(NameOf(*a));
    ASSERT_TRUE(AllOn(*a));

    auto redirect = RedirectOf(a);
    redirect->SetRedirect(NameOf(*b));
    ASSERT_TRUE(AllOn(*b));
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*a, 0) == 1 && SubscribedConnections(*a, 1) == 1; }));
    redirect->SetRedirect(NameOf(*c));
    EXPECT_TRUE(AllOn(*c));
}

// Given by URL, so that no registry notice about A can reconnect it either.
TEST_F(RedirectEndToEnd, AReceiverWhoseConnectionIsLostReconnectsByItself)
{
    auto a = Senders.Make();
    auto receiver = MakeReceiver(UrlOf(PortOf(*a)));
    ASSERT_TRUE(ConnectedTo(*receiver, *a));
    const std::shared_ptr<VyrChannel> lost = receiver->MainChannel();

    // A closes its end; its closed connections stay listed there, so only the receiver is asked.
    for (const auto& connection : *a->Channels()) connection.Channel->CloseSocket();
    EXPECT_TRUE(WaitUntil([&] { return receiver->MainChannel() != lost && receiver->IsConnected(); }));
}

// The source leaves the registry and comes back under a new entry, on another port, with one address:
// no notice is raised for a new entry, so the receiver has to find it by itself.
TEST_F(RedirectEndToEnd, AReceiverReconnectsWhenItsSourceComesBackWithOneAddress)
{
    const std::string name = VyrAddress(FreshName("Returning"), 0).ToString();
    const auto registry = VyrDiscovery::GetInstance();
    const std::vector<asio::ip::address> loopback{asio::ip::address_v4::loopback()};
    auto before = Senders.Make();
    ASSERT_TRUE(registry->UpdateDiscoveredEntry(name, PortOf(*before), loopback));
    auto receiver = MakeReceiver(name);
    ASSERT_TRUE(ConnectedTo(*receiver, *before));

    ASSERT_TRUE(registry->RemoveDiscoveredEntry(name));
    before->Dispose();
    ASSERT_TRUE(WaitUntil([&] { return !receiver->IsConnected(); }));

    auto after = Senders.Make();
    ASSERT_TRUE(registry->UpdateDiscoveredEntry(name, PortOf(*after), loopback));
    EXPECT_TRUE(ConnectedTo(*receiver, *after));
    registry->RemoveDiscoveredEntry(name);
}

// A change made after a connection was greeted but before the peer's metadata subscription was
// processed skips that connection: the subscription brings it up to date.
TEST_F(RedirectEndToEnd, AMetadataSubscriptionThatComesLateGetsTheCurrentRedirect)
{
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto c = Senders.Make();
    auto redirect = RedirectOf(a);
    redirect->SetRedirect(NameOf(*b));
    RawReceiver peer(PortOf(*a));
    EXPECT_EQ(peer.ReadText(), std::string(VyrControlTexts::TallyNone));
    EXPECT_EQ(peer.ReadText(), VyrRedirect::ToXML(NameOf(*b)));
    ASSERT_TRUE(WaitUntil([&] { return SubscribedConnections(*a, 0) == 1; }));

    redirect->SetRedirect(NameOf(*c));
    peer.WriteText(VyrControlTexts::SubscribeMetadata);
    EXPECT_EQ(peer.ReadText(), VyrRedirect::ToXML(NameOf(*c)));
}

// The target greets A's new monitor with its own redirect while A is still setting the monitor up
// (the registry is busy): the redirect is forwarded all the same.
TEST_F(RedirectEndToEnd, ATargetsRedirectThatGreetsTheMonitorBeforeItIsStoredIsForwarded)
{
    auto a = Senders.Make();
    auto c = Senders.Make();
    RedirectPeer peer(PortOf(*a));
    ASSERT_TRUE(WaitUntil([&] { return RedirectPeer::HandledOn(*a) == 1; }));
    // B: a plain source of the test's own.
    asio::io_context context;
    asio::ip::tcp::acceptor listener(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string b = UrlOf(listener.local_endpoint().port());

    auto redirect = RedirectOf(a);
    std::thread setter;
    {
        std::scoped_lock busy(RegistryLock::Of(*VyrDiscovery::GetInstance()));
        setter = std::thread([&] { redirect->SetRedirect(b); });
        RawReceiver monitor(listener);
        monitor.WriteText(VyrControlTexts::TallyNone);
        monitor.WriteText(VyrRedirect::ToXML(NameOf(*c)));
        monitor.Socket.shutdown(asio::socket_base::shutdown_send);
        // The monitor closes once it has read everything, redirect included.
        EXPECT_TRUE(monitor.SeesClose());
    }
    setter.join();
    ASSERT_TRUE(peer.WaitForRedirects(2));
    EXPECT_EQ(peer.Redirects(), (std::vector<std::optional<std::string>>{b, NameOf(*c)}));
}

TEST_F(RedirectEndToEnd, AChainSendsTheReceiversToTheEndAndBackWhenItsMiddleStops)
{
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto c = Senders.Make();
    auto receiver = MakeReceiver(NameOf(*a));
    ASSERT_TRUE(ConnectedTo(*receiver, *a));
    RedirectPeer peer(PortOf(*a));
    ASSERT_TRUE(WaitUntil([&] { return SubscribedConnections(*a, 1) == 2 && RedirectPeer::HandledOn(*a) == 1; }));

    auto redirectA = RedirectOf(a);
    redirectA->SetRedirect(NameOf(*b));
    ASSERT_TRUE(ConnectedTo(*receiver, *b));
    ASSERT_TRUE(SideChannelOn(*receiver, *a, 2));
    // The receiver and A's monitor both take B's next document.
    ASSERT_TRUE(WaitUntil([&] { return SubscribedConnections(*b, 1) == 2; }));

    auto redirectB = RedirectOf(b);
    redirectB->SetRedirect(NameOf(*c));
    // B's own document reaches the receiver too, but only the side channel on A is followed.
    ASSERT_TRUE(ConnectedTo(*receiver, *c));

    redirectB->SetRedirect("");
    ASSERT_TRUE(ConnectedTo(*receiver, *b));
    ASSERT_TRUE(peer.WaitForRedirects(3));
    EXPECT_EQ(peer.Redirects(), (std::vector<std::optional<std::string>>{NameOf(*b), NameOf(*c), NameOf(*b)}));
}

// A router output without an input greets its receivers with the empty document; choosing an
// input later must still move them.
TEST_F(RedirectEndToEnd, AReceiverOfAnOutputThatPointsNowhereFollowsItsLaterRedirect)
{
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto c = Senders.Make();
    auto redirect = RedirectOf(a);
    redirect->SetRedirect("");
    auto receiver = MakeReceiver(NameOf(*a));
    // Listed by A and subscribed: the greeting with the empty document went out before.
    ASSERT_TRUE(ConnectedTo(*receiver, *a));

    redirect->SetRedirect(NameOf(*b));
    ASSERT_TRUE(ConnectedTo(*receiver, *b));
    ASSERT_TRUE(SideChannelOn(*receiver, *a));

    redirect->SetRedirect(NameOf(*c));
    EXPECT_TRUE(ConnectedTo(*receiver, *c));
}

TEST_F(RedirectEndToEnd, AReceiverMadeBeforeItsSourceConnectsWhenTheSourceAppears)
{
    const std::string sourceName = FreshName("Later");
    const std::string name = VyrAddress(sourceName, 0).ToString();
    auto receiver = MakeReceiver(name);
    EXPECT_FALSE(receiver->IsConnected());

    auto source = VyrSend::Create(sourceName, VyrQuality::Default);
    ASSERT_EQ(NameOf(*source), name);
    EXPECT_TRUE(WaitUntil([&] { return receiver->IsConnected() && SubscribedConnections(*source, VideoBits) == 1; }));
    receiver->Dispose();
    source->Dispose();
}

// Release in every state returns, leaves no connection behind on any sender, and (in the sanitizer
// build) leaks nothing.
TEST_F(RedirectEndToEnd, ReleaseWithAnAttemptInFlight)
{
    auto a = Senders.Make();
    for (int i = 0; i < 20; ++i) VyrReceive::Create(NameOf(*a), AllKinds, VyrPreferredVideoFormat{}, VyrReceiveFlags::None)->Dispose();
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*a, 0) == 0; }));
}

TEST_F(RedirectEndToEnd, ReleaseWhenConnected)
{
    auto a = Senders.Make();
    auto receiver = MakeReceiver(NameOf(*a));
    ASSERT_TRUE(ConnectedTo(*receiver, *a));
    receiver->Dispose();
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*a, 0) == 0; }));
}

TEST_F(RedirectEndToEnd, ReleaseWhenRedirected)
{
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto receiver = RedirectedReceiver(a, b);

    receiver->Dispose();
    // Only A's own monitor stays on B.
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*a, 0) == 0 && SubscribedConnections(*b, 0) == 1; }));
    a->Dispose();
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*b, 0) == 0; }));
}

TEST_F(RedirectEndToEnd, ReleaseOfTheSourcesUnderARedirectedReceiver)
{
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto receiver = RedirectedReceiver(a, b);

    a->Dispose();
    b->Dispose();
    EXPECT_TRUE(WaitUntil([&] { return !receiver->IsConnected(); }));
    receiver->Dispose();
}

} // namespace

// The redirect document carries the tab of the new source's name as a reference: written raw, the
// receiver would read a blank there and look for a source of another name.
TEST_F(RedirectEndToEnd, AReceiverReachesASourceNamedWithATab)
{
    const std::string name = VyrAddress(FreshName("VM\tTab"), 0).ToString();
    const auto registry = VyrDiscovery::GetInstance();
    auto a = Senders.Make();
    auto b = Senders.Make();
    const std::vector<asio::ip::address> loopback{asio::ip::address_v4::loopback()};
    ASSERT_TRUE(registry->UpdateDiscoveredEntry(name, PortOf(*b), loopback));
    auto receiver = MakeReceiver(NameOf(*a));
    ASSERT_TRUE(ConnectedTo(*receiver, *a));

    RedirectOf(a)->SetRedirect(name);
    EXPECT_TRUE(ConnectedTo(*receiver, *b));
    registry->RemoveDiscoveredEntry(name);
}

// test-labels: netns threaded
// Receivers and senders of one process over loopback, redirected the way the router redirects
// its outputs. Receivers find sources by full name, so the registry needs the namespace's Avahi
// daemon.
#include "DbusTsanSuppressions.h"
#include "FreshName.h"
#include "LogCapture.h"
#include "RedirectPeer.h"
#include "TestSenders.h"
#include "VyrAddress.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace libvyrnet;
using namespace vyrtest;

namespace {

constexpr int32_t VideoBits = 1 | 2;
constexpr int32_t AudioBits = 4;
const VyrFrameType AllKinds = VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata;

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

TEST_F(RedirectEndToEnd, AChainSendsTheReceiversToTheEndAndBackWhenItsMiddleStops)
{
    auto a = Senders.Make();
    auto b = Senders.Make();
    auto c = Senders.Make();
    auto receiver = MakeReceiver(NameOf(*a));
    ASSERT_TRUE(ConnectedTo(*receiver, *a));
    RedirectPeer peer(PortOf(*a));
    ASSERT_TRUE(WaitUntil([&] { return SubscribedConnections(*a, 1) == 2; }));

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

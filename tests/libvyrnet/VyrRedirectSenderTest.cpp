// test-labels: netns threaded
// A sender's redirect against real senders of one process: plain metadata peers record every
// redirect document the senders send. The redirect monitors find their targets by full name, so the
// registry needs the namespace's Avahi daemon.
#include "DbusTsanSuppressions.h"
#include "LogCapture.h"
#include "RedirectPeer.h"
#include "TestSenders.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;
using vyrtest::RedirectPeer;
using vyrtest::TestSenders;
using vyrtest::WaitUntil;

namespace {

constexpr auto NameOf = TestSenders::NameOf;
constexpr auto RedirectOf = TestSenders::RedirectOf;
constexpr auto SubscribedConnections = TestSenders::SubscribedConnections;

class RedirectSender : public ::testing::Test {
protected:
    std::shared_ptr<VyrSend> MakeSender() { return Senders.Make(); }

    // A peer that the sender already counts as taking metadata, so the next document reaches it.
    static std::unique_ptr<RedirectPeer> PeerOn(const VyrSend& sender)
    {
        const int before = SubscribedConnections(sender, 1);
        auto peer = std::make_unique<RedirectPeer>(TestSenders::PortOf(sender));
        EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(sender, 1) == before + 1; }));
        return peer;
    }

    // True once the redirect's monitor is connected and subscribed on the watched sender.
    static bool MonitorConnected(const VyrRedirect& redirect, const VyrSend& watched)
    {
        return WaitUntil([&] {
            const auto monitor = redirect.MonitorConnection();
            return monitor && monitor->IsConnected() && SubscribedConnections(watched, 1) >= 1;
        });
    }

    using Documents = std::vector<std::optional<std::string>>;
    TestSenders Senders;
};

TEST_F(RedirectSender, StoppingSendsTheEmptyDocumentAndReleasesTheMonitor)
{
    auto a = MakeSender();
    auto b = MakeSender();
    auto peer = PeerOn(*a);
    auto redirect = RedirectOf(a);
    Documents expected;
    for (const std::optional<std::string>& stop : {std::optional<std::string>(NameOf(*a)), std::optional<std::string>(""),
                                                   std::optional<std::string>()}) {
        vyrtest::LogCapture log;
        redirect->SetRedirect(NameOf(*b));
        ASSERT_TRUE(MonitorConnected(*redirect, *b));

        redirect->SetRedirect(stop);
        expected.insert(expected.end(), {NameOf(*b), ""});
        ASSERT_TRUE(peer->WaitForRedirects(expected.size()));
        EXPECT_EQ(peer->Redirects(), expected);
        EXPECT_TRUE(log.WaitForLine("VyrRedirect", "Redirect stopped for " + NameOf(*a)));
        EXPECT_EQ(redirect->MonitorConnection(), nullptr);
        EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*b, 0) == 0; }));
    }
}

TEST_F(RedirectSender, TheSameTargetAgainIsSentAgainAndKeepsTheMonitor)
{
    vyrtest::LogCapture log;
    auto a = MakeSender();
    auto b = MakeSender();
    auto peer = PeerOn(*a);
    auto redirect = RedirectOf(a);

    redirect->SetRedirect(NameOf(*b));
    const auto monitor = redirect->MonitorConnection();
    redirect->SetRedirect(NameOf(*b));

    ASSERT_TRUE(peer->WaitForRedirects(2));
    EXPECT_EQ(peer->Redirects(), (Documents{NameOf(*b), NameOf(*b)}));
    EXPECT_EQ(redirect->MonitorConnection(), monitor);
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrRedirect", "Redirecting " + NameOf(*a) + " to " + NameOf(*b) +
                                                " and monitoring for updates from " + NameOf(*b)),
              2);
}

TEST_F(RedirectSender, TheTargetsOwnRedirectIsForwardedUntilTheTargetStops)
{
    vyrtest::LogCapture log;
    auto a = MakeSender();
    auto b = MakeSender();
    auto c = MakeSender();
    auto peer = PeerOn(*a);
    auto redirectA = RedirectOf(a);
    auto redirectB = RedirectOf(b);
    redirectB->SetRedirect(NameOf(*c));

    // B greets A's monitor with C: A's receivers go straight to C, and so do later ones.
    redirectA->SetRedirect(NameOf(*b));
    ASSERT_TRUE(peer->WaitForRedirects(2));
    EXPECT_EQ(peer->Redirects(), (Documents{NameOf(*b), NameOf(*c)}));
    EXPECT_TRUE(log.WaitForLine("VyrRedirect", "Redirect changed upstream for " + NameOf(*a) + " to " + NameOf(*c)));
    auto late = PeerOn(*a);
    ASSERT_TRUE(late->WaitForRedirects(1));
    EXPECT_EQ(late->Redirects(), (Documents{NameOf(*c)}));

    // The same announcement again changes nothing; B stopping sends B itself again.
    redirectB->SetRedirect(NameOf(*c));
    redirectB->SetRedirect("");
    ASSERT_TRUE(peer->WaitForRedirects(3));
    EXPECT_EQ(peer->Redirects(), (Documents{NameOf(*b), NameOf(*c), NameOf(*b)}));
    EXPECT_TRUE(log.WaitForLine("VyrRedirect", "Redirect changed upstream for " + NameOf(*a) + " to "));
}

TEST_F(RedirectSender, AnotherTargetForgetsTheUpstreamAndMovesTheMonitor)
{
    auto a = MakeSender();
    auto b = MakeSender();
    auto c = MakeSender();
    auto d = MakeSender();
    auto peer = PeerOn(*a);
    auto redirectA = RedirectOf(a);
    RedirectOf(b)->SetRedirect(NameOf(*c));

    redirectA->SetRedirect(NameOf(*b));
    ASSERT_TRUE(peer->WaitForRedirects(2));
    redirectA->SetRedirect(NameOf(*d));

    ASSERT_TRUE(peer->WaitForRedirects(3));
    EXPECT_EQ(peer->Redirects(), (Documents{NameOf(*b), NameOf(*c), NameOf(*d)}));
    ASSERT_NE(redirectA->MonitorConnection(), nullptr);
    EXPECT_EQ(redirectA->MonitorConnection()->GetAddress(), NameOf(*d));
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*b, 1) == 0 && SubscribedConnections(*d, 1) == 1; }));
}

TEST_F(RedirectSender, AnnouncementsOfItsOwnNameAreIgnoredAndAnEmptyOneResendsTheTarget)
{
    vyrtest::LogCapture log;
    auto a = MakeSender();
    auto b = MakeSender();
    auto c = MakeSender();
    auto peer = PeerOn(*a);
    auto redirectA = RedirectOf(a);
    // B's redirect points nowhere yet: it greets A's monitor with the empty document.
    auto redirectB = RedirectOf(b);

    redirectA->SetRedirect(NameOf(*b));
    ASSERT_TRUE(peer->WaitForRedirects(2));
    EXPECT_EQ(peer->Redirects(), (Documents{NameOf(*b), NameOf(*b)}));
    EXPECT_TRUE(log.WaitForLine("VyrRedirect", "Redirect changed upstream for " + NameOf(*a) + " to "));

    // B pointing back at A is not passed on; the reports are applied in order, so C arriving
    // after it shows that it was dropped rather than still pending.
    redirectB->SetRedirect(NameOf(*a));
    redirectB->SetRedirect(NameOf(*c));
    ASSERT_TRUE(peer->WaitForRedirects(3));
    EXPECT_EQ(peer->Redirects(), (Documents{NameOf(*b), NameOf(*b), NameOf(*c)}));
}

TEST_F(RedirectSender, ReleaseDropsTheMonitorAndSendsNothing)
{
    auto a = MakeSender();
    auto b = MakeSender();
    auto peer = PeerOn(*a);
    auto redirect = RedirectOf(a);
    redirect->SetRedirect(NameOf(*b));
    ASSERT_TRUE(MonitorConnected(*redirect, *b));

    a->Dispose();

    EXPECT_EQ(redirect->MonitorConnection(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*b, 0) == 0; }));
    EXPECT_EQ(peer->Redirects(), (Documents{NameOf(*b)}));
    redirect->SetRedirect(NameOf(*b));
    EXPECT_EQ(redirect->MonitorConnection(), nullptr);
}

// Targets change on A while its current target keeps announcing redirects of its own: a report of
// a target that has just been replaced must never overtake the new one, and nothing deadlocks.
TEST_F(RedirectSender, ReportsOfAReplacedTargetNeverOvertakeTheNewOne)
{
    auto a = MakeSender();
    auto b = MakeSender();
    auto d = MakeSender();
    auto peer = PeerOn(*a);
    auto redirectA = RedirectOf(a);
    auto redirectB = RedirectOf(b);

    std::atomic<bool> stop{false};
    std::thread announcer([&] {
        for (int i = 0; i < 300 && !stop.load(); ++i) redirectB->SetRedirect("ELSEWHERE (" + std::to_string(i % 7) + ")");
    });
    for (int i = 0; i < 30; ++i) {
        redirectA->SetRedirect(NameOf(*b));
        redirectA->SetRedirect(NameOf(*d));
    }
    stop = true;
    announcer.join();

    ASSERT_TRUE(WaitUntil([&] { return !peer->Redirects().empty() && peer->Redirects().back() == NameOf(*d); }));
    const size_t settled = peer->Redirects().size();
    redirectA->SetRedirect(NameOf(*d));
    ASSERT_TRUE(peer->WaitForRedirects(settled + 1));
    EXPECT_EQ(peer->Redirects().back(), NameOf(*d));
}

} // namespace

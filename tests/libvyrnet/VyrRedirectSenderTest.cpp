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
using namespace vyrtest;

namespace {

// A's redirect, made after a plain peer on A has subscribed (so the peer is sent every document A's
// redirect sends, and no greeting); B, C and D are further senders.
class RedirectSender : public ::testing::Test {
protected:
    void SetUp() override
    {
        Peer = PeerOn(*A);
        RedirectA = RedirectOf(A);
    }

    // A peer whose subscription the sender has handled, so the next document reaches it once.
    static std::unique_ptr<RedirectPeer> PeerOn(const VyrSend& sender)
    {
        const int before = RedirectPeer::HandledOn(sender);
        auto peer = std::make_unique<RedirectPeer>(PortOf(sender));
        EXPECT_TRUE(WaitUntil([&] { return RedirectPeer::HandledOn(sender) == before + 1; }));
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
    const std::shared_ptr<VyrSend> A = Senders.Make();
    const std::shared_ptr<VyrSend> B = Senders.Make();
    const std::shared_ptr<VyrSend> C = Senders.Make();
    const std::shared_ptr<VyrSend> D = Senders.Make();
    std::unique_ptr<RedirectPeer> Peer;
    std::shared_ptr<VyrRedirect> RedirectA;
};

TEST_F(RedirectSender, StoppingSendsTheEmptyDocumentAndReleasesTheMonitor)
{
    Documents expected;
    for (const std::optional<std::string>& stop : {std::optional<std::string>(NameOf(*A)), std::optional<std::string>(""),
                                                   std::optional<std::string>()}) {
        LogCapture log;
        RedirectA->SetRedirect(NameOf(*B));
        ASSERT_TRUE(MonitorConnected(*RedirectA, *B));

        RedirectA->SetRedirect(stop);
        expected.insert(expected.end(), {NameOf(*B), ""});
        ASSERT_TRUE(Peer->WaitForRedirects(expected.size()));
        EXPECT_EQ(Peer->Redirects(), expected);
        EXPECT_TRUE(log.WaitForLine("VyrRedirect", "Redirect stopped for " + NameOf(*A)));
        EXPECT_EQ(RedirectA->MonitorConnection(), nullptr);
        EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*B, 0) == 0; }));
    }
}

TEST_F(RedirectSender, TheSameTargetAgainIsSentAgainAndKeepsTheMonitor)
{
    LogCapture log;
    RedirectA->SetRedirect(NameOf(*B));
    const auto monitor = RedirectA->MonitorConnection();
    RedirectA->SetRedirect(NameOf(*B));

    ASSERT_TRUE(Peer->WaitForRedirects(2));
    EXPECT_EQ(Peer->Redirects(), (Documents{NameOf(*B), NameOf(*B)}));
    EXPECT_EQ(RedirectA->MonitorConnection(), monitor);
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrRedirect", "Redirecting " + NameOf(*A) + " to " + NameOf(*B) +
                                                " and monitoring for updates from " + NameOf(*B)),
              2);
}

TEST_F(RedirectSender, TheTargetsOwnRedirectIsForwardedUntilTheTargetStops)
{
    LogCapture log;
    auto redirectB = RedirectOf(B);
    redirectB->SetRedirect(NameOf(*C));

    // B greets A's monitor with C: A's receivers go straight to C, and so do later ones.
    RedirectA->SetRedirect(NameOf(*B));
    ASSERT_TRUE(Peer->WaitForRedirects(2));
    EXPECT_EQ(Peer->Redirects(), (Documents{NameOf(*B), NameOf(*C)}));
    EXPECT_TRUE(log.WaitForLine("VyrRedirect", "Redirect changed upstream for " + NameOf(*A) + " to " + NameOf(*C)));
    auto late = PeerOn(*A);
    ASSERT_TRUE(late->WaitForRedirects(1));
    EXPECT_EQ(late->Redirects(), (Documents{NameOf(*C)}));

    // The same announcement again changes nothing; B stopping sends B itself again.
    redirectB->SetRedirect(NameOf(*C));
    redirectB->SetRedirect("");
    ASSERT_TRUE(Peer->WaitForRedirects(3));
    EXPECT_EQ(Peer->Redirects(), (Documents{NameOf(*B), NameOf(*C), NameOf(*B)}));
    EXPECT_TRUE(log.WaitForLine("VyrRedirect", "Redirect changed upstream for " + NameOf(*A) + " to "));
}

TEST_F(RedirectSender, AnotherTargetForgetsTheUpstreamAndMovesTheMonitor)
{
    RedirectOf(B)->SetRedirect(NameOf(*C));
    RedirectA->SetRedirect(NameOf(*B));
    ASSERT_TRUE(Peer->WaitForRedirects(2));

    RedirectA->SetRedirect(NameOf(*D));
    ASSERT_TRUE(Peer->WaitForRedirects(3));
    EXPECT_EQ(Peer->Redirects(), (Documents{NameOf(*B), NameOf(*C), NameOf(*D)}));
    ASSERT_NE(RedirectA->MonitorConnection(), nullptr);
    EXPECT_EQ(RedirectA->MonitorConnection()->GetAddress(), NameOf(*D));
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*B, 1) == 0 && SubscribedConnections(*D, 1) == 1; }));
}

TEST_F(RedirectSender, AnnouncementsOfItsOwnNameAreIgnoredAndAnEmptyOneResendsTheTarget)
{
    LogCapture log;
    // B's redirect points nowhere yet: it greets A's monitor with the empty document.
    auto redirectB = RedirectOf(B);
    RedirectA->SetRedirect(NameOf(*B));
    ASSERT_TRUE(Peer->WaitForRedirects(2));
    EXPECT_EQ(Peer->Redirects(), (Documents{NameOf(*B), NameOf(*B)}));
    EXPECT_TRUE(log.WaitForLine("VyrRedirect", "Redirect changed upstream for " + NameOf(*A) + " to "));

    // B pointing back at A is not passed on; the reports are applied in order, so C arriving
    // after it shows that it was dropped rather than still pending.
    redirectB->SetRedirect(NameOf(*A));
    redirectB->SetRedirect(NameOf(*C));
    ASSERT_TRUE(Peer->WaitForRedirects(3));
    EXPECT_EQ(Peer->Redirects(), (Documents{NameOf(*B), NameOf(*B), NameOf(*C)}));
}

TEST_F(RedirectSender, ReleaseDropsTheMonitorAndSendsNothing)
{
    RedirectA->SetRedirect(NameOf(*B));
    ASSERT_TRUE(MonitorConnected(*RedirectA, *B));

    A->Dispose();

    EXPECT_EQ(RedirectA->MonitorConnection(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return SubscribedConnections(*B, 0) == 0; }));
    EXPECT_EQ(Peer->Redirects(), (Documents{NameOf(*B)}));
    RedirectA->SetRedirect(NameOf(*B));
    EXPECT_EQ(RedirectA->MonitorConnection(), nullptr);
}

// Targets change on A while its current target keeps announcing redirects of its own: a report of
// a target that has just been replaced must never overtake the new one, and nothing deadlocks.
TEST_F(RedirectSender, ReportsOfAReplacedTargetNeverOvertakeTheNewOne)
{
    auto redirectB = RedirectOf(B);
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
        for (int i = 0; i < 300 && !stop.load(); ++i) redirectB->SetRedirect("ELSEWHERE (" + std::to_string(i % 7) + ")");
    });
    for (int i = 0; i < 30; ++i) {
        RedirectA->SetRedirect(NameOf(*B));
        RedirectA->SetRedirect(NameOf(*D));
    }
    stop = true;
    announcer.join();

    // The loop's documents may still be on their way; they arrive in order, so once a document sent
    // after them all has arrived, only a late report could still come.
    RedirectA->SetRedirect(NameOf(*C));
    ASSERT_TRUE(WaitUntil([&] { return !Peer->Redirects().empty() && Peer->Redirects().back() == NameOf(*C); }));
    const size_t settled = Peer->Redirects().size();
    RedirectA->SetRedirect(NameOf(*D));
    ASSERT_TRUE(Peer->WaitForRedirects(settled + 1));
    EXPECT_EQ(Peer->Redirects().back(), NameOf(*D));
}

} // namespace

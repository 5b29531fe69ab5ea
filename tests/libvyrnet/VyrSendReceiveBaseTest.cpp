// test-labels: threaded
#include "LoopbackPair.h"
#include "detail/VyrAutoResetEvent.h"
#include "detail/VyrChannel.h"
#include "VyrSendReceiveBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace libvyrnet;
using namespace std::chrono_literals;

namespace {

// Records which of the four operations the base calls, with a tally the test sets.
class RecordingEnd : public VyrSendReceiveBase {
public:
    // The constructor assigns the base's TallyChangedEvent an unset auto-reset event.
    // TallyEventSet polls it without waiting, and a wait that succeeds resets it, so a second poll
    // after a single change reads false.
    RecordingEnd() { TallyChangedEvent = std::make_shared<VyrAutoResetEvent>(false); }

    // GetTallyInternal answers with this value. Tests change it before calling UpdateTally or
    // before raising TallyChanged.
    VyrTally Tally;
    // Each tally passed to OnTallyChanged, in call order. An empty vector means no change was
    // reported.
    std::vector<VyrTally> Reported;
    int Disconnects = 0;
    int Redirects = 0;

    bool TallyEventSet() { return TallyChangedEvent->Wait(0ms); }

protected:
    VyrTally GetTallyInternal() override { return Tally; }
    void OnTallyChanged(VyrTally tally) override { Reported.push_back(tally); }
    void OnDisconnected(VyrChannel&) override { ++Disconnects; }
    void OnRedirectChanged(VyrChannel&) override { ++Redirects; }
};

// Connection wraps the local end of a loopback pair as a metadata channel. The destructor disposes
// it before End, so no event from it reaches End after End is disposed.
struct VyrSendReceiveBaseTest : ::testing::Test {
    vyrtest::LoopbackPair Pair;
    std::shared_ptr<VyrChannel> Connection =
        VyrChannel::Create(std::move(Pair.Local), VyrFrameType::Metadata, nullptr, nullptr);
    std::shared_ptr<RecordingEnd> End = std::make_shared<RecordingEnd>();

    ~VyrSendReceiveBaseTest() override
    {
        Connection->Dispose();
        End->Dispose();
    }

    // Fires the connection's Changed event directly, as the channel itself would. This reaches
    // End's attached handler without any network traffic.
    void Raise(VyrEventType type) { Connection->Changed.Raise(*Connection, VyrEventArgs{type}); }
};

TEST_F(VyrSendReceiveBaseTest, OnlyATallyThatDiffersFromTheCachedOneIsReported)
{
    End->UpdateTally();
    EXPECT_TRUE(End->Reported.empty()) << "0/0 on a new object is no change";
    EXPECT_FALSE(End->TallyEventSet());

    End->Tally = VyrTally{1, 0};
    End->UpdateTally();
    // The second call finds the tally equal to the cached one, so Reported stays at one entry and
    // the event is set only once.
    End->UpdateTally();
    ASSERT_EQ(End->Reported.size(), 1u);
    EXPECT_EQ(End->Reported[0], (VyrTally{1, 0}));
    EXPECT_EQ(End->CachedTally(), (VyrTally{1, 0}));
    EXPECT_TRUE(End->TallyEventSet());
    EXPECT_FALSE(End->TallyEventSet()) << "set once for the one change";
}

TEST_F(VyrSendReceiveBaseTest, ConnectionEventsReachTheirOperationThroughTheAttachedHandler)
{
    const auto token = End->AttachChannelChanged(*Connection);
    End->Tally = VyrTally{0, 1};
    Raise(VyrEventType::TallyChanged);
    Raise(VyrEventType::Disconnected);
    Raise(VyrEventType::RedirectChanged);
    Raise(VyrEventType::None);
    // Seven is outside the named event types. Like None, it must reach none of the three
    // operations.
    Raise(static_cast<VyrEventType>(7));

    EXPECT_EQ(End->Reported, std::vector<VyrTally>{(VyrTally{0, 1})});
    EXPECT_EQ(End->Disconnects, 1);
    EXPECT_EQ(End->Redirects, 1);

    // After detaching with the token the handler no longer runs, so the Disconnected raised next
    // leaves the count at 1.
    VyrSendReceiveBase::DetachChannelChanged(*Connection, token);
    Raise(VyrEventType::Disconnected);
    EXPECT_EQ(End->Disconnects, 1);
}

TEST_F(VyrSendReceiveBaseTest, EventsAfterReleaseHasStartedAreIgnored)
{
    End->AttachChannelChanged(*Connection);
    // Release starts before any event is raised, so nothing is recorded even though Tally now
    // differs from the cache.
    End->Dispose();
    End->Tally = VyrTally{1, 1};
    Raise(VyrEventType::Disconnected);
    Raise(VyrEventType::TallyChanged);
    Raise(VyrEventType::RedirectChanged);
    EXPECT_EQ(End->Disconnects, 0);
    EXPECT_EQ(End->Redirects, 0);
    EXPECT_TRUE(End->Reported.empty());
}

TEST_F(VyrSendReceiveBaseTest, AHandlerWhoseObjectIsGoneDoesNothing)
{
    End->AttachChannelChanged(*Connection);
    // The handler stays attached while End is destroyed, and raising must then touch no destroyed
    // object. A fresh End is made so the fixture destructor has one to dispose.
    End.reset();
    Raise(VyrEventType::Disconnected);
    End = std::make_shared<RecordingEnd>();
}

} // namespace

// test-labels: threaded
#include "detail/VyrAutoResetEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using libvyrnet::VyrAutoResetEvent;
using namespace std::chrono_literals;

namespace {

// Long enough never to expire on a loaded machine; reaching it means a lost wake-up.
constexpr auto Deadline = std::chrono::milliseconds(20000);

} // namespace

// Set only marks the event, so two Sets before a Wait release one Wait. A zero timeout just polls,
// Reset clears a set state, and true in the constructor starts the event set.
TEST(VyrAutoResetEventTest, SetReleasesOneWaitThenClears)
{
    VyrAutoResetEvent event;
    EXPECT_FALSE(event.Wait(0ms));
    EXPECT_FALSE(event.Wait(10ms));
    event.Set();
    event.Set();
    EXPECT_TRUE(event.Wait(0ms));
    EXPECT_FALSE(event.Wait(0ms)) << "two sets before a wait release it once";

    VyrAutoResetEvent initiallySet(true);
    initiallySet.Reset();
    EXPECT_FALSE(initiallySet.Wait(0ms));
    VyrAutoResetEvent startsSet(true);
    EXPECT_TRUE(startsSet.Wait(0ms));
}

TEST(VyrAutoResetEventTest, EachSetReleasesExactlyOneWaiter)
{
    VyrAutoResetEvent event;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait(Deadline))
                ++released;
        });
    }
    event.Set();
    // Polls for the first release instead of joining, because the other waiter stays blocked until
    // the second Set.
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    while (released.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(event.Wait(0ms)) << "the one set was consumed by one waiter";
    event.Set();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(released.load(), 2);
}

// WaitAny returns the lowest set index and clears only that event: with second and third set it
// gives 1, then 2, then nullopt.
TEST(VyrAutoResetEventTest, WaitAnyTakesTheLowestSetEventOnly)
{
    VyrAutoResetEvent first;
    VyrAutoResetEvent second;
    VyrAutoResetEvent third;
    EXPECT_EQ(VyrAutoResetEvent::WaitAny({&first, &second, &third}, 10ms), std::nullopt);

    third.Set();
    second.Set();
    EXPECT_EQ(VyrAutoResetEvent::WaitAny({&first, &second, &third}, 0ms), 1u);
    EXPECT_EQ(VyrAutoResetEvent::WaitAny({&first, &second, &third}, 0ms), 2u);
    EXPECT_EQ(VyrAutoResetEvent::WaitAny({&first, &second, &third}, 0ms), std::nullopt);
}

TEST(VyrAutoResetEventTest, WaitAnyNeverMissesASetFromAnotherThread)
{
    // A ping-pong: every round sets one of two events and waits for the consumer to name it.
    constexpr int Rounds = 2000;
    VyrAutoResetEvent events[2];
    VyrAutoResetEvent acknowledged;
    std::atomic<int> wrong{0};
    std::thread consumer([&] {
        VyrAutoResetEvent* const waitFor[] = {&events[0], &events[1]};
        for (int round = 0; round < Rounds; ++round) {
            const auto index = VyrAutoResetEvent::WaitAny(waitFor, Deadline);
            if (index != static_cast<std::size_t>(round % 2))
                ++wrong;
            acknowledged.Set();
        }
    });
    for (int round = 0; round < Rounds; ++round) {
        events[round % 2].Set();
        // Waiting for the acknowledgement keeps at most one event set, so the consumer must get
        // exactly round % 2.
        ASSERT_TRUE(acknowledged.Wait(Deadline)) << "round " << round;
    }
    consumer.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(VyrAutoResetEventTest, WaitAnyAndWaitShareAnEvent)
{
    // A plain Wait and a WaitAny on the same event: every Set goes to exactly one of them.
    constexpr int Rounds = 1000;
    VyrAutoResetEvent shared;
    VyrAutoResetEvent stop;
    std::atomic<int> taken{0};
    std::thread plain([&] {
        // The thread making the Rounds-th take leaves the loop; a timed-out Wait also ends it.
        while (shared.Wait(Deadline) && taken.fetch_add(1) + 1 < Rounds) {
        }
    });
    std::thread any([&] {
        while (VyrAutoResetEvent::WaitAny({&shared, &stop}, Deadline) == 0u && taken.fetch_add(1) + 1 < Rounds) {
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    for (int sent = 0; taken.load() < Rounds && std::chrono::steady_clock::now() < deadline;) {
        // Sending only when every Set has been taken keeps Sets from merging, since a second Set
        // on an event that is already set releases nobody extra.
        if (sent <= taken.load()) {
            shared.Set();
            ++sent;
        }
        std::this_thread::yield();
    }
    EXPECT_GE(taken.load(), Rounds);
    // One thread has already left. stop frees a WaitAny still waiting, and the extra Set on shared
    // frees a plain Wait, whichever of them remains.
    stop.Set();
    shared.Set();
    plain.join();
    any.join();
}

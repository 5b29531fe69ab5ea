// test-labels: threaded
#include "VyrEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace libvyrnet;

TEST(VyrEvent, RaiseCallsTheCallbacksInOrderOfAdding)
{
    VyrEvent<int> event;
    std::vector<int> calls;
    event.Add([&](int value) { calls.push_back(value); });
    // Add returns a token, and Remove takes the same token.
    const auto second = event.Add([&](int value) { calls.push_back(value * 10); });
    event.Raise(2);
    event.Remove(second);
    event.Raise(3);
    EXPECT_EQ(calls, (std::vector<int>{2, 20, 3}));
}

TEST(VyrEvent, ARaiseCallsTheListAsItStoodWhenItBegan)
{
    VyrEvent<> event;
    int laterCalls = 0;
    // Set before the lambda runs, and captured by reference, so the callback can remove itself.
    VyrEvent<>::Token self = 0;
    self = event.Add([&] {
        event.Remove(self);
        event.Add([&] { ++laterCalls; });
    });
    // The first Raise calls the list as it stood: the removal and the new callback both wait for
    // the next Raise.
    event.Raise();
    EXPECT_EQ(laterCalls, 0);
    event.Raise();
    EXPECT_EQ(laterCalls, 1);
}

TEST(VyrEvent, AddRemoveAndRaiseFromManyThreads)
{
    VyrEvent<> event;
    std::atomic<int> calls{0};
    event.Add([&] { ++calls; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto token = event.Add([] {});
                event.Raise();
                event.Remove(token);
            }
        });
    for (auto& thread : threads) thread.join();
    // Four threads times 200 raises each reach the permanent callback 800 times.
    EXPECT_EQ(calls.load(), 800);
}

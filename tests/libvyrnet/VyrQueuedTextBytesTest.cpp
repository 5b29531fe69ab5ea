// test-labels: threaded
#include "detail/VyrQueuedTextBytes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace libvyrnet;

TEST(VyrQueuedTextBytes, TakesUpToTheBoundAndAgainOnceGiven)
{
    VyrQueuedTextBytes bytes(100);
    EXPECT_TRUE(bytes.Take(60));
    EXPECT_TRUE(bytes.Take(40));
    EXPECT_FALSE(bytes.Take(1));
    EXPECT_EQ(bytes.Held(), 100);
    bytes.Give(40);
    // Give(40) leaves 60 held, so taking 41 more would reach 101 and fail, while taking exactly 40
    // fills the bound of 100.
    EXPECT_FALSE(bytes.Take(41));
    EXPECT_TRUE(bytes.Take(40));
}

TEST(VyrQueuedTextBytes, ThreadsTakingAtOnceNeverPassTheBound)
{
    VyrQueuedTextBytes bytes(1000);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (bytes.Take(7)) ++taken;
        });
    for (auto& thread : threads) thread.join();
    // Only 142 takes of 7 fit in 1000 (994 held; a 143rd would need 1001), even though the 8
    // threads try 8000 times between them.
    EXPECT_EQ(taken.load(), 1000 / 7);
    EXPECT_EQ(bytes.Held(), 1000 / 7 * 7);
}

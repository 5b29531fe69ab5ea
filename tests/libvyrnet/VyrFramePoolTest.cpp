// test-labels: threaded
#include "detail/VyrFramePool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using libvyrnet::VyrFrame;
using libvyrnet::VyrFramePool;

namespace {

TEST(VyrFramePool, HandsOutPreparedFramesInFifoOrder)
{
    VyrFramePool pool(2, 128, true);
    EXPECT_EQ(pool.Count(), 2);
    auto first = pool.Get();
    auto second = pool.Get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Data->Capacity, 128);
    EXPECT_TRUE(first->Data->Resizable);
    EXPECT_EQ(first->Data->Length, 0);
    EXPECT_EQ(first->Version, 0);
    // Both prepared frames are out, so Get returns null instead of making a third.
    EXPECT_EQ(pool.Get(), nullptr);

    VyrFrame* secondRaw = second.get();
    VyrFrame* firstRaw = first.get();
    // Returned in reverse order, the frames come back in the order they were returned: the pool
    // queues first in, first out, not as a stack.
    pool.Return(std::move(second));
    pool.Return(std::move(first));
    EXPECT_EQ(pool.Count(), 2);
    EXPECT_EQ(pool.Get().get(), secondRaw);
    EXPECT_EQ(pool.Get().get(), firstRaw);
}

TEST(VyrFramePool, AcceptsForeignFramesAndIgnoresNull)
{
    VyrFramePool pool(0, 0, true);
    EXPECT_EQ(pool.Get(), nullptr);
    // A null return is dropped and the count stays zero; a frame the pool never made is queued
    // like one of its own.
    pool.Return(nullptr);
    EXPECT_EQ(pool.Count(), 0);
    auto foreign = std::make_unique<VyrFrame>(4, false);
    VyrFrame* raw = foreign.get();
    pool.Return(std::move(foreign));
    EXPECT_EQ(pool.Count(), 1);
    EXPECT_EQ(pool.Get().get(), raw);
}

TEST(VyrFramePool, KeepsOrderAcrossManyCycles)
{
    VyrFramePool pool(3, 1, true);
    std::vector<std::unique_ptr<VyrFrame>> out;
    for (int round = 0; round < 50; ++round) {
        auto frame = pool.Get();
        frame->DataLength = round;
        pool.Return(std::move(frame));
    }
    // Each round takes the front frame and returns it to the back, so after 50 rounds the three
    // frames, in queue order, hold rounds 47, 48 and 49.
    for (int expected : {47, 48, 49}) EXPECT_EQ(pool.Get()->DataLength, expected);
}

TEST(VyrFramePool, DisposeDisposesQueuedFramesOnly)
{
    VyrFramePool pool(2, 8, true);
    auto loaned = pool.Get();
    pool.Dispose();
    EXPECT_EQ(pool.Count(), 0);
    // The loaned frame is outside the queue, so Dispose leaves it undisposed.
    EXPECT_FALSE(loaned->IsDisposed());
}

TEST(VyrFramePool, ConcurrentTakeAndReturnLosesNoFrame)
{
    VyrFramePool pool(4, 16, true);
    auto worker = [&pool] {
        for (int i = 0; i < 20000; ++i) {
            auto frame = pool.Get();
            if (frame) pool.Return(std::move(frame));
            (void)pool.Count();
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Every successful Get is matched by a Return, so all four frames are back once both threads
    // join.
    EXPECT_EQ(pool.Count(), 4);
}

} // namespace

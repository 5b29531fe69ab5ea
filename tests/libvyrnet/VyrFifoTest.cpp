/*
 * Tests VyrFifo, a ring-backed queue that grows, and checks that a warm VyrFramePool reuses frames
 * without touching the heap. The global operator new is replaced for the whole test program, so
 * every allocation bumps a counter. The pool test runs one cycle to warm up, then samples the
 * counter around a second cycle and expects it unchanged.
 */
#include "detail/VyrFifo.h"
#include "detail/VyrFramePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

std::atomic<long> allocations{0};

} // namespace

// Counts every allocation of this test program, so steady-state cycles can show they make none.
void* operator new(std::size_t size)
{
    ++allocations;
    // malloc(0) may return null, so a zero-size request asks for one byte; a null block after that
    // means memory is exhausted, and new must throw.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
// The sized delete is replaced as well, because the compiler may call it instead of the unsized
// one for blocks from the replaced new.
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

using libvyrnet::VyrFifo;
using libvyrnet::VyrFramePool;

namespace {

TEST(VyrFifo, KeepsOrderWhileGrowingAcrossTheRingsEnd)
{
    VyrFifo<std::unique_ptr<int>> fifo;
    int next = 0;
    int expected = 0;
    for (int i = 0; i < 3; ++i) fifo.Push(std::make_unique<int>(next++));
    // Three pushes and two pops leave one element, value 2, not at the ring's start; ten more (3
    // to 12) make 11, and the pops must run 2 through 12.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*fifo.Pop(), expected++);
    // The head now sits inside the ring: these pushes wrap and then force growth.
    for (int i = 0; i < 10; ++i) fifo.Push(std::make_unique<int>(next++));
    EXPECT_EQ(fifo.Size(), 11u);
    EXPECT_EQ(*fifo.Front(), expected);
    while (!fifo.Empty()) EXPECT_EQ(*fifo.Pop(), expected++);
    EXPECT_EQ(expected, next);
}

TEST(VyrFifo, PopReleasesTheSlot)
{
    auto shared = std::make_shared<int>(1);
    VyrFifo<std::shared_ptr<int>> fifo;
    fifo.Push(shared);
    fifo.Pop();
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(VyrFifo, FramesCycleThroughAWarmPoolWithoutAllocating)
{
    VyrFramePool pool(4, 64, true);
    auto cycle = [&pool] {
        for (int i = 0; i < 1000; ++i) {
            auto first = pool.Get();
            auto second = pool.Get();
            pool.Return(std::move(first));
            pool.Return(std::move(second));
        }
    };
    // The first cycle warms the pool and any storage it grows lazily; only the second cycle is
    // measured.
    cycle();
    const long before = allocations.load();
    cycle();
    EXPECT_EQ(allocations.load(), before);
}

} // namespace

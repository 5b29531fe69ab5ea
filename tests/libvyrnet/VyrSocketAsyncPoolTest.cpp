// test-labels: threaded
#include "LogCapture.h"
#include "LoopbackPair.h"
#include "UnderWine.h"
#include "detail/VyrSocketAsyncPool.h"
#include "detail/VyrTcpSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace libvyrnet;

namespace {

// Polls the condition every 2 ms until it holds or the deadline passes. The condition is checked
// before the clock, so a condition that already holds returns true even with a zero timeout; false
// means only that the deadline passed first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Fills a record's window with count bytes counting up from first.
void Fill(VyrSocketAsyncPool::Operation& record, int32_t count, uint8_t first)
{
    // A fresh record has no buffer, so it is sized before the loop writes into it. Resize only
    // grows a buffer, so Offset and Count set the window to count bytes even when a reused buffer
    // is larger.
    VyrSocketAsyncPool::Resize(&record, count);
    // Byte i holds first + i wrapped to 8 bits. For example, first 10 and i 300 give 310 mod 256 =
    // 54, and the receiving checks recompute the same value with the same cast.
    for (int32_t i = 0; i < count; ++i) record.Buffer[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    record.Offset = 0;
    record.Count = count;
}

} // namespace

// Returning b and then a makes a the record freed last, so a comes out first and b second. After
// that, with all three out again, the pool has nothing left to give.
TEST(VyrSocketAsyncPool, HandsOutTheRecordFreedLastFirstUntilNoneIsIdle)
{
    auto pool = VyrSocketAsyncPool::Create(3);
    auto a = pool->GetEventArgs();
    auto b = pool->GetEventArgs();
    auto c = pool->GetEventArgs();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool->GetEventArgs(), nullptr);

    auto* first = a.get();
    auto* second = b.get();
    pool->ReturnEventArgs(std::move(b));
    pool->ReturnEventArgs(std::move(a));
    EXPECT_EQ(pool->GetEventArgs().get(), first);
    EXPECT_EQ(pool->GetEventArgs().get(), second);
    EXPECT_EQ(pool->GetEventArgs(), nullptr);

    // A pool created with no records hands out nothing at all.
    EXPECT_EQ(VyrSocketAsyncPool::Create(0)->GetEventArgs(), nullptr);
}

TEST(VyrSocketAsyncPool, ANewRecordHasNoBufferAndResizeOnlyGrowsItThenTheNextWindowIsTheWholeBuffer)
{
    auto pool = VyrSocketAsyncPool::Create(1);
    auto record = pool->GetEventArgs();
    EXPECT_EQ(record->Buffer.capacity(), 0u);
    EXPECT_EQ(record->Count, 0);

    // Growing to 100 and then asking for 10 leaves the buffer at 100 bytes, because Resize never
    // shrinks a buffer.
    VyrSocketAsyncPool::Resize(record.get(), 100);
    EXPECT_EQ(record->Buffer.size(), 100u);
    VyrSocketAsyncPool::Resize(record.get(), 10);
    EXPECT_EQ(record->Buffer.size(), 100u);

    record->Count = 7;
    pool->ReturnEventArgs(std::move(record));
    // A returned record comes back with its window reset to the whole buffer: Offset 0 and Count
    // 100, not the 7 it was returned with.
    record = pool->GetEventArgs();
    EXPECT_EQ(record->Offset, 0);
    EXPECT_EQ(record->Count, 100);
}

TEST(VyrSocketAsyncPool, ASendThatCompletesAtOnceReturnsItsRecordBeforeSendAsyncReturns)
{
    vyrtest::LoopbackPair pair;
    auto socket = VyrTcpSocket::Create(std::move(pair.Local));
    auto pool = VyrSocketAsyncPool::Create(2);
    auto record = pool->GetEventArgs();
    Fill(*record, 100, 1);
    pool->SendAsync(socket, std::move(record));
    // An idle count of 2 right after SendAsync shows the 100-byte send on the loopback socket
    // completed at once and put its record back before the call returned.
    EXPECT_EQ(pool->IdleCount(), 2);

    const auto bytes = pair.PeerRead(100);
    ASSERT_EQ(bytes.size(), 100u);
    // The peer must see Fill's pattern 1, 2, ... 100 in order.
    for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(1 + i));
    socket->Close();
}

TEST(VyrSocketAsyncPool, AFailedCompletionIsLoggedByNameAndTheRecordComesBack)
{
    vyrtest::LogCapture log;
    auto pool = VyrSocketAsyncPool::Create(1);
    auto record = pool->GetEventArgs();
    // Setting an error and calling OnCompleted directly produces a failed completion without any
    // socket. The logged line joins the error's name and the bytes transferred with a comma.
    record->SocketError = asio::error::connection_reset;
    record->BytesTransferred = 0;
    pool->OnCompleted(std::move(record));
    EXPECT_EQ(pool->IdleCount(), 1);
    EXPECT_TRUE(log.WaitForLine("VyrSocketAsyncPool", "Socket Pool Error: ConnectionReset,0"));
}

TEST(VyrSocketAsyncPool, WithoutASocketTheRecordLeavesThePool)
{
    auto pool = VyrSocketAsyncPool::Create(2);
    // With a null socket the record is not put back: one of two stays out, so the idle count is 1.
    pool->SendAsync(nullptr, pool->GetEventArgs());
    EXPECT_EQ(pool->IdleCount(), 1);
}

TEST(VyrSocketAsyncPool, AfterReleaseNothingIsHandedOutAndLateCompletionsAreReleased)
{
    auto pool = VyrSocketAsyncPool::Create(2);
    auto record = pool->GetEventArgs();
    // After Dispose, GetEventArgs yields null. A record completed afterwards is not put back
    // either, so the idle count stays 0.
    pool->Dispose();
    EXPECT_EQ(pool->GetEventArgs(), nullptr);
    pool->OnCompleted(std::move(record));
    EXPECT_EQ(pool->IdleCount(), 0);
}

// Two pools on one socket, as a connection's media and metadata sends share it: sends too large
// to be written at once must still reach the peer whole and in the order they were started.
TEST(VyrSocketAsyncPool, SendsOfTwoPoolsReachThePeerWholeAndInOrder)
{
    vyrtest::LoopbackPair pair;
    auto socket = VyrTcpSocket::Create(std::move(pair.Local));
    auto large = VyrSocketAsyncPool::Create(4);
    auto small = VyrSocketAsyncPool::Create(64);
    // Each large send is 1 MiB (1048576 bytes), interleaved with 100-byte sends from the second
    // pool. That makes 4 × 1048676 = 4194704 bytes in all, with large patterns starting at 0, 10,
    // 20, 30 and small ones at 5, 15, 25, 35.
    constexpr int32_t LargeSize = 1 << 20;
    constexpr int32_t SmallSize = 100;
    size_t total = 0;
    for (uint8_t i = 0; i < 4; ++i) {
        auto record = large->GetEventArgs();
        Fill(*record, LargeSize, static_cast<uint8_t>(i * 10));
        large->SendAsync(socket, std::move(record));
        auto next = small->GetEventArgs();
        Fill(*next, SmallSize, static_cast<uint8_t>(i * 10 + 5));
        small->SendAsync(socket, std::move(next));
        total += LargeSize + SmallSize;
    }

    const auto bytes = pair.PeerRead(total);
    ASSERT_EQ(bytes.size(), total);
    size_t at = 0;
    for (uint8_t i = 0; i < 4; ++i) {
        for (int32_t k = 0; k < LargeSize; ++k, ++at)
            ASSERT_EQ(bytes[at], static_cast<uint8_t>(i * 10 + k)) << "large send " << int(i) << " byte " << k;
        for (int32_t k = 0; k < SmallSize; ++k, ++at)
            ASSERT_EQ(bytes[at], static_cast<uint8_t>(i * 10 + 5 + k)) << "small send " << int(i) << " byte " << k;
    }
    // A record can come back after the peer has already read its bytes, so the test waits until
    // both pools have every record back.
    EXPECT_TRUE(WaitUntil([&] { return large->IdleCount() == 4 && small->IdleCount() == 64; }));
    socket->Close();
}

TEST(VyrSocketAsyncPool, SendsCutOffByClosingTheSocketAreLoggedAndComeBack)
{
    if (vyrtest::UnderWine())
        GTEST_SKIP() << "Wine does not end a socket's pending overlapped sends when it is closed";
    vyrtest::LogCapture log;
    vyrtest::LoopbackPair pair;
    auto socket = VyrTcpSocket::Create(std::move(pair.Local));
    auto pool = VyrSocketAsyncPool::Create(4);
    // The peer reads nothing, so these cannot all be written before the close.
    for (int i = 0; i < 4; ++i) {
        auto record = pool->GetEventArgs();
        // Each send is 8 << 20 = 8388608 bytes. With the peer reading nothing, at least one send
        // is still pending when the socket closes, which the idle count below 4 confirms.
        Fill(*record, 8 << 20, 0);
        pool->SendAsync(socket, std::move(record));
    }
    EXPECT_LT(pool->IdleCount(), 4);
    socket->Close();
    // Closing the socket must end the pending sends, bring all four records back and log each one
    // as OperationAborted.
    EXPECT_TRUE(WaitUntil([&] { return pool->IdleCount() == 4; }));
    EXPECT_TRUE(log.WaitForText(",[VyrSocketAsyncPool],Socket Pool Error: OperationAborted,")) << log.Text();
}

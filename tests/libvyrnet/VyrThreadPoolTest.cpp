// test-labels: threaded
#include "detail/VyrThreadPool.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using namespace libvyrnet;

TEST(VyrThreadPool, RunsPostedWorkOnBackgroundThreadsOfOneContext)
{
    std::promise<std::thread::id> ran;
    VyrThreadPool::Post([&ran] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A different thread id shows the work ran on a pool thread, not the calling one.
    EXPECT_NE(future.get(), std::this_thread::get_id());
    // Context returns the same object on every call.
    EXPECT_EQ(&VyrThreadPool::Context(), &VyrThreadPool::Context());
}

// A failure that escapes a work item is logged, its text cut short, and the pool goes on.
TEST(VyrThreadPool, AWorkItemThatThrowsIsLoggedAndDoesNotStopThePool)
{
    const vyrtest::LogCapture log;
    // Three kinds of failure are posted: a standard exception with a short message, one with a
    // 100000-character message, and a thrown int with no message at all.
    VyrThreadPool::Post([] { throw std::runtime_error("boom"); });
    VyrThreadPool::Post([] { throw std::runtime_error(std::string(100000, 'x')); });
    VyrThreadPool::Post([] { throw 7; });
    std::promise<void> ran;
    // This item running shows the three failures did not stop the pool.
    VyrThreadPool::Post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    EXPECT_TRUE(log.WaitForText(",[VyrThreadPool],A work item failed: std::runtime_error: boom"));
    EXPECT_TRUE(log.WaitForLine("VyrThreadPool", "A work item failed: an exception of unknown type"));
    ASSERT_TRUE(log.WaitForText(",[VyrThreadPool],A work item failed: std::runtime_error: xxx"));
    // Every line carrying the long message must stay under 1200 characters and end in "x...", so
    // the 100000 x's were cut short and marked.
    for (const std::string& line : log.Lines()) {
        if (line.find("std::runtime_error: xxx") == std::string::npos) continue;
        EXPECT_LT(line.size(), 1200u);
        EXPECT_TRUE(line.ends_with("x...")) << line.substr(line.size() - 20);
    }
}

// test-labels: threaded
#include "detail/VyrThreadPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace libvyrnet;

TEST(VyrThreadPool, RunsPostedWorkOnBackgroundThreadsOfOneContext)
{
    std::promise<std::thread::id> ran;
    VyrThreadPool::Post([&ran] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_EQ(&VyrThreadPool::Context(), &VyrThreadPool::Context());
}

TEST(VyrThreadPool, AWorkItemThatThrowsDoesNotStopThePool)
{
    VyrThreadPool::Post([] { throw std::runtime_error("boom"); });
    std::promise<void> ran;
    VyrThreadPool::Post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

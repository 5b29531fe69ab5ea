// test-labels: threaded
#include "LogCapture.h"
#include "detail/VyrPeerLogs.h"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace libvyrnet;
using namespace std::chrono_literals;

namespace {

asio::ip::address Address(const std::string& text) { return asio::ip::make_address(text); }

} // namespace

TEST(VyrPeerLogs, ConnectionsOfOneAddressShareALogAndOtherAddressesHaveTheirOwn)
{
    VyrPeerLogs logs;
    const auto log = logs.For(Address("10.0.0.1"));
    EXPECT_EQ(logs.For(Address("10.0.0.1")), log);
    EXPECT_EQ(logs.For(Address("::ffff:10.0.0.1")), log) << "an IPv4 peer of the dual-stack listener";
    EXPECT_NE(logs.For(Address("10.0.0.2")), log);
    EXPECT_NE(logs.For(Address("fe80::1")), log);
}

// Each kind of line is written in full a few times a period, then counted; a summary closes the
// period, and the period after it is counted whole.
TEST(VyrPeerLogs, TheFirstFewLinesAreWrittenThenOneSummaryAPeriod)
{
    vyrtest::LogCapture capture;
    VyrPeerLogs logs(300ms);
    const auto log = logs.For(Address("10.0.0.1"));
    const auto write = [&](int count) {
        for (int i = 0; i < count; ++i) log->Write("AddConnection", "[::ffff:10.0.0.1]:" + std::to_string(i), "Test");
    };
    write(25);
    ASSERT_TRUE(capture.Flush());
    EXPECT_EQ(capture.CountLines("Test", "AddConnection: [::ffff:10.0.0.1]:0"), 1);
    EXPECT_EQ(capture.CountLines("Test", "AddConnection: [::ffff:10.0.0.1]:9"), 1);
    EXPECT_EQ(capture.CountLines("Test", "AddConnection: [::ffff:10.0.0.1]:10"), 0);
    std::this_thread::sleep_for(400ms);
    write(1);
    write(7);
    std::this_thread::sleep_for(400ms);
    write(1);
    ASSERT_TRUE(capture.Flush());
    EXPECT_EQ(capture.CountSummaries("Test", "AddConnection repeated 16 times in the last 0 s, the last: [::ffff:10.0.0.1]:0"), 1)
        << capture.Text();
    EXPECT_EQ(capture.CountSummaries("Test", "AddConnection repeated 8 times in the last 0 s, the last: [::ffff:10.0.0.1]:0"), 1)
        << capture.Text();
    int written = 0;
    for (const std::string& line : capture.Lines()) written += line.find(",[Test],") != std::string::npos ? 1 : 0;
    EXPECT_EQ(written, 12) << capture.Text();
}

// However many addresses come, the list keeps the ones used last; a log that left it is written
// out when the last connection that holds it lets it go.
TEST(VyrPeerLogs, TheListIsBoundedAndALogThatLeftItIsWrittenOutByItsLastHolder)
{
    vyrtest::LogCapture capture;
    VyrPeerLogs logs;
    auto held = logs.For(Address("10.1.0.1"));
    for (int i = 0; i < VyrPeerLogs::FullLines + 2; ++i) held->Write("SocketClosing", "Success,0", "Test");
    for (int i = 0; i < 1000; ++i) logs.For(Address("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
    EXPECT_EQ(logs.Count(), VyrPeerLogs::MaxAddresses);
    ASSERT_TRUE(capture.Flush());
    const std::string summary = "SocketClosing repeated 2 times in the last 0 s, the last: Success,0";
    EXPECT_EQ(capture.CountSummaries("Test", summary), 0);
    held.reset();
    ASSERT_TRUE(capture.Flush());
    EXPECT_EQ(capture.CountSummaries("Test", summary), 1) << capture.Text();
}

// test-labels: threaded
// The Avahi back-end with no daemon to reach: its D-Bus address leads nowhere, so this runs safely
// outside the private network namespace too.
#include "linux/VyrDiscoveryAvahi.h"

#include "DbusTsanSuppressions.h"
#include "LogCapture.h"
#include "VyrAddress.h"
#include "VyrSend.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using libvyrnet::VyrAddress;
using libvyrnet::VyrDiscovery;
using libvyrnet::VyrQuality;
using libvyrnet::VyrSend;
using libvyrnet::linux::VyrDiscoveryAvahi;
using vyrtest::LogCapture;

namespace {

const std::string Source = "VyrDiscoveryAvahi";

// The Avahi client reaches its daemon through the D-Bus system bus; this address leads nowhere.
void LeaveNoDaemonReachable() { setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-no-bus", 1); }

TEST(VyrDiscoveryAvahiNoDaemon, GetInstanceMakesTheAvahiBackEndOnLinux)
{
    LeaveNoDaemonReachable();
    EXPECT_NE(std::dynamic_pointer_cast<VyrDiscoveryAvahi>(VyrDiscovery::GetInstance()), nullptr);
}

TEST(VyrDiscoveryAvahiNoDaemon, SenderStillServesOnItsPort)
{
    LeaveNoDaemonReachable();
    LogCapture log;
    const auto sender = VyrSend::Create("No Daemon", VyrQuality::Default);
    EXPECT_TRUE(log.WaitForText(",[" + Source + "],RegisterAddress.Waiting: " + sender->Address()->ToString(), 10s));

    asio::io_context context;
    asio::ip::tcp::socket receiver(context);
    asio::error_code error;
    receiver.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(sender->Address()->Port.load())}, error);
    EXPECT_FALSE(error) << error.message();
    sender->Dispose();
}

TEST(VyrDiscoveryAvahiNoDaemon, LogsTheMissingClientAndStillKeepsTheRegistry)
{
    LeaveNoDaemonReachable();
    LogCapture log;
    auto discovery = std::make_shared<VyrDiscoveryAvahi>();

    ASSERT_TRUE(log.WaitForLine(Source, "BrowserStarted", 10s));
    const std::string text = log.Text();
    // Says what is missing and what to do, not a bare error code.
    const auto absent = text.find(",[" + Source + "],NoDaemon: no DNS-SD service is running: start avahi-daemon");
    ASSERT_NE(absent, std::string::npos) << text;
    EXPECT_LT(absent, text.find(",[" + Source + "],BrowserStarted"));
    EXPECT_EQ(text.find("Failure creating"), std::string::npos);

    // A source registered meanwhile is kept, to be published once the daemon runs, and says why
    // it is not yet.
    const auto local = std::make_shared<VyrAddress>("HOST", "local", 6400);
    EXPECT_TRUE(discovery->RegisterAddress(local));
    EXPECT_TRUE(log.WaitForText(",[" + Source + "],RegisterAddress.Waiting: HOST (local): no DNS-SD service is running", 10s));
    EXPECT_EQ(discovery->FindByFullName("HOST (local)"), local);
    EXPECT_EQ(discovery->NotPublishedReason(local).rfind("no DNS-SD service is running: start avahi-daemon", 0), 0u);
    EXPECT_TRUE(discovery->DeregisterAddress(local));
    EXPECT_EQ(discovery->GetEntry(local), nullptr);

    // The registry itself goes on working.
    const auto peer = asio::ip::make_address("10.0.0.5");
    ASSERT_NE(discovery->UpdateDiscoveredEntry("PEER (x)", 6400, std::vector{peer}), nullptr);
    const auto names = discovery->GetAddresses();
    EXPECT_EQ(*names, std::vector<std::string>{"PEER (x)"});
    ASSERT_NE(discovery->FindByFullName("PEER (x)"), nullptr);

    discovery->Dispose();
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines(Source, "EventThead exiting..."), 1);
}

// The retry that waits for the daemon visits the local sources alone: a look-up from another
// thread is never held up for long by it, however many sources the registry lists.
TEST(VyrDiscoveryAvahiNoDaemon, RetriesHoldUpNoLookUpWithThousandsOfSourcesListed)
{
    LeaveNoDaemonReachable();
    auto discovery = std::make_shared<VyrDiscoveryAvahi>();
    ASSERT_TRUE(discovery->RegisterAddress(std::make_shared<VyrAddress>("HOST", "local", 6400)));
    constexpr int Listed = 10000;
    const std::vector peer{asio::ip::make_address("10.0.0.5")};
    for (int i = 0; i < Listed; ++i) discovery->UpdateDiscoveredEntry("PEER (" + std::to_string(i) + ")", 6400, peer);

    // The daemon is tried again every 2 s: at least once while this watches.
    using Clock = std::chrono::steady_clock;
    Clock::duration longest{};
    const Clock::time_point end = Clock::now() + 2500ms;
    for (int i = 0; Clock::now() < end; ++i) {
        const Clock::time_point start = Clock::now();
        ASSERT_NE(discovery->FindByFullName("PEER (" + std::to_string(i % Listed) + ")"), nullptr);
        longest = std::max(longest, Clock::now() - start);
        std::this_thread::sleep_for(1ms);
    }
    // A walk of every name per name held the registry for seconds; a look-up takes microseconds.
    EXPECT_LT(longest, 1s);
    discovery->Dispose();
}

} // namespace

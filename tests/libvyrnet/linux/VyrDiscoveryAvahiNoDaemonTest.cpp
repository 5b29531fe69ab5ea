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

#include <chrono>
#include <cstdlib>
#include <string>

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

} // namespace

// test-labels: threaded
// The dns_sd back-end with no daemon to reach: its D-Bus address leads nowhere, so this runs safely
// outside the private network namespace too.
#include "mac/VyrDiscoveryDnsSd.h"

#include "DbusTsanSuppressions.h"
#include "LogCapture.h"
#include "VyrAddress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

using namespace std::chrono_literals;
using libvyrnet::VyrAddress;
using libvyrnet::mac::VyrDiscoveryDnsSd;
using vyrtest::LogCapture;

namespace {

const std::string Source = "VyrDiscoveryDnsSd";

TEST(VyrDiscoveryDnsSdNoDaemon, FailedBrowseLeavesRegistrationAndReleaseWorking)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-no-bus", 1);
    LogCapture log;
    auto discovery = std::make_shared<VyrDiscoveryDnsSd>();
    // kDNSServiceErr_Unknown: the service could not be reached.
    EXPECT_TRUE(log.WaitForLine(Source, "BeginDNSBrowse.Error: -65537", 10s)) << log.Text();

    const auto local = std::make_shared<VyrAddress>("HOST", "local", 6400);
    EXPECT_TRUE(discovery->RegisterAddress(local));
    const std::string reason = "the DNS-SD service could not be reached (error -65537)";
    EXPECT_TRUE(log.WaitForLine(Source, "RegisterAddress.Error: HOST (local): " + reason, 10s)) << log.Text();
    EXPECT_EQ(discovery->NotPublishedReason(local), reason);
    EXPECT_TRUE(discovery->DeregisterAddress(local));
    EXPECT_EQ(discovery->GetEntry(local), nullptr);

    discovery->Dispose();
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines(Source, "EndDNSBrowse"), 1) << log.Text();
}

} // namespace

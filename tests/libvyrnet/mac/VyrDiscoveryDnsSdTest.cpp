// test-labels: netns threaded serial
// The dns_sd back-end against the real daemon of the private network namespace, through its dns_sd
// compatibility library. There the daemon's host name resolves to 10.77.1.1 (scripts/netns-run.sh).
#include "mac/VyrDiscoveryDnsSd.h"

#include "AvahiBrowse.h"
#include "ChildProcess.h"
#include "DbusTsanSuppressions.h"
#include "LogCapture.h"
#include "VyrAddress.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using libvyrnet::VyrAddress;
using libvyrnet::VyrDiscoveryEntryState;
using libvyrnet::mac::VyrDiscoveryDnsSd;
using vyrtest::AvahiBrowse;
using vyrtest::ChildProcess;
using vyrtest::LogCapture;
using vyrtest::WaitUntil;

namespace {

constexpr auto Timeout = 30s;
const std::string Source = "VyrDiscoveryDnsSd";
const auto NamespaceAddress = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::make_address_v4("10.77.1.1"));

// The daemon keeps withdrawn names in its cache for a while, so every case uses a name of its own.
std::string FreshName(const std::string& what)
{
    static std::atomic<int> counter{0};
    return what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::vector<AvahiBrowse::Service> BrowsedAs(const std::string& fullName)
{
    std::vector<AvahiBrowse::Service> found;
    for (const auto& service : AvahiBrowse::Resolved("_vyr._tcp", 10s))
        if (service.name == fullName) found.push_back(service);
    return found;
}

long OpenDescriptors()
{
    const std::filesystem::path folder("/proc/self/fd");
    return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
}

void RequireNamespace() { ASSERT_NE(std::getenv("VYR_NETNS"), nullptr) << "run through scripts/netns-run.sh"; }

// The back-end resolves services one at a time, and a service withdrawn before its resolve
// answers holds it up for the resolve's full time limit. Services that earlier tests withdrew stay
// listed by the daemon for a moment: a case starts once they are gone, so that only its own
// services are in its way. No other test runs meanwhile (these tests are serial).
void WaitForNoServices()
{
    std::vector<std::string> listed;
    ASSERT_TRUE(WaitUntil([&] { return (listed = AvahiBrowse::Names("_vyr._tcp", 10s)).empty(); }, Timeout))
        << "still listed: " << listed.front();
}

class VyrDiscoveryDnsSdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireNamespace();
        WaitForNoServices();
        discovery = std::make_shared<VyrDiscoveryDnsSd>();
    }

    void TearDown() override { discovery->Dispose(); }

    static std::shared_ptr<VyrAddress> NewAddress(const std::string& what, int32_t port = 6400)
    {
        return std::make_shared<VyrAddress>("DNSSDTEST", FreshName(what), port);
    }

    bool Listed(const std::string& fullName) const
    {
        const auto names = discovery->GetAddresses();
        return std::count(names->begin(), names->end(), fullName) == 1;
    }

    bool Mentions(const std::string& text) const { return log.Text().find(text) != std::string::npos; }

    LogCapture log;
    std::shared_ptr<VyrDiscoveryDnsSd> discovery;
};

TEST_F(VyrDiscoveryDnsSdTest, ConstructionAndReleaseLogTheirLines)
{
    EXPECT_TRUE(log.WaitForLine(Source, "BeginDNSBrowse.OK", Timeout));
    // The processing thread is waiting for a reply; the release must still end it.
    discovery->Dispose();
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines(Source, "EndDNSBrowse"), 1) << log.Text();
    EXPECT_FALSE(Mentions("Error")) << log.Text();
}

TEST_F(VyrDiscoveryDnsSdTest, RegisteredSourceIsResolvedByAnotherClientUntilDeregistered)
{
    // 6400 is 0x1900: a port sent in the wrong byte order would show as 25.
    const auto address = NewAddress("published", 6400);
    const std::string fullName = address->ToString();
    ASSERT_TRUE(discovery->RegisterAddress(address));
    EXPECT_TRUE(log.WaitForLine(Source, "RegisterAddress: " + fullName, Timeout));
    EXPECT_EQ(discovery->GetEntry(fullName)->State, VyrDiscoveryEntryState::Registered);

    std::vector<AvahiBrowse::Service> seen;
    ASSERT_TRUE(WaitUntil([&] { return !(seen = BrowsedAs(fullName)).empty(); }, Timeout));
    for (const auto& service : seen) EXPECT_EQ(service.port, 6400) << service.protocol;

    ASSERT_TRUE(discovery->DeregisterAddress(address));
    EXPECT_TRUE(log.WaitForLine(Source, "DeRegisterAddress: " + fullName, Timeout));
    EXPECT_TRUE(WaitUntil([&] { return BrowsedAs(fullName).empty(); }, Timeout));
    // A resolve still under way may list the withdrawn name once more; the service's removal follows.
    EXPECT_TRUE(WaitUntil([&] { return !Listed(fullName); }, Timeout));
}

TEST_F(VyrDiscoveryDnsSdTest, ServicePublishedByAnotherClientIsListedWithItsHostAddressUntilWithdrawn)
{
    const std::string fullName = "PEER (" + FreshName("peer") + ")";
    auto publisher = std::make_unique<ChildProcess>(std::vector<std::string>{"avahi-publish-service", fullName, "_vyr._tcp", "6400"});

    ASSERT_TRUE(WaitUntil([&] { return Listed(fullName); }, Timeout)) << publisher->Output() << log.Text();
    const auto found = discovery->FindByFullName(fullName);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Port.load(), 6400);
    EXPECT_TRUE(found->HasAddress(NamespaceAddress));
    EXPECT_EQ(discovery->GetEntry(fullName)->State, VyrDiscoveryEntryState::Discovered);
    // Announced over IPv4 and IPv6, it is still one entry.
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines("VyrDiscovery", "New: " + fullName + ":6400"), 1) << log.Text();

    publisher.reset();
    EXPECT_TRUE(WaitUntil([&] { return !Listed(fullName); }, Timeout));
    EXPECT_TRUE(log.WaitForLine("VyrDiscovery", "Remove: " + fullName + ":6400", Timeout));
}

TEST_F(VyrDiscoveryDnsSdTest, OwnRegistrationComingBackLeavesTheLocalEntryAsItIs)
{
    const auto address = NewAddress("own");
    const std::string fullName = address->ToString();
    ASSERT_TRUE(discovery->RegisterAddress(address));

    // Replies are handled one at a time in their order: once a service published after ours is
    // listed, the reply for ours has been handled too.
    const std::string marker = "PEER (" + FreshName("after-own") + ")";
    ChildProcess publisher({"avahi-publish-service", marker, "_vyr._tcp", "6401"});
    ASSERT_TRUE(WaitUntil([&] { return Listed(marker); }, Timeout)) << publisher.Output() << log.Text();

    EXPECT_TRUE(Listed(fullName));
    EXPECT_EQ(discovery->GetEntry(fullName)->State, VyrDiscoveryEntryState::Registered);
    EXPECT_TRUE(address->Addresses()->empty());
    ASSERT_TRUE(log.Flush());
    EXPECT_FALSE(Mentions("[VyrDiscovery],New: " + fullName)) << log.Text();
    EXPECT_FALSE(Mentions("[VyrDiscovery],AddIP: " + fullName)) << log.Text();
}

TEST_F(VyrDiscoveryDnsSdTest, FullNameAlreadyKnownIsRefusedSilently)
{
    const auto first = NewAddress("twice");
    const auto second = std::make_shared<VyrAddress>(first->MachineName, first->Name, 6401);
    ASSERT_TRUE(discovery->RegisterAddress(first));
    EXPECT_FALSE(discovery->RegisterAddress(second));
    EXPECT_EQ(discovery->FindByFullName(first->ToString()), first);

    // A name known as a discovered source is refused too; releasing ours leaves that source listed.
    const std::string machine = "PEER";
    const std::string name = FreshName("taken");
    const std::string taken = machine + " (" + name + ")";
    ChildProcess publisher({"avahi-publish-service", taken, "_vyr._tcp", "6402"});
    ASSERT_TRUE(WaitUntil([&] { return Listed(taken); }, Timeout)) << publisher.Output() << log.Text();
    const auto local = std::make_shared<VyrAddress>(machine, name, 6400);
    EXPECT_FALSE(discovery->RegisterAddress(local));

    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines(Source, "RegisterAddress: " + first->ToString()), 1);
    EXPECT_FALSE(Mentions("RegisterAddress: " + taken)) << log.Text();
    EXPECT_FALSE(Mentions("RegisterAddress.Error")) << log.Text();

    EXPECT_FALSE(discovery->DeregisterAddress(local));
    EXPECT_TRUE(Listed(taken));
    EXPECT_EQ(discovery->GetEntry(taken)->State, VyrDiscoveryEntryState::Discovered);
    // The first one's refused twin is forgotten the same way: the first stays.
    EXPECT_FALSE(discovery->DeregisterAddress(second));
    EXPECT_EQ(discovery->FindByFullName(first->ToString()), first);
    ASSERT_TRUE(log.Flush());
    EXPECT_FALSE(Mentions("DeRegisterAddress: ")) << log.Text();
}

TEST_F(VyrDiscoveryDnsSdTest, ServiceNameThatIsNoFullNameIsResolvedAndNotAdded)
{
    const std::string name = "NOPARENS-" + FreshName("plain");
    ChildProcess publisher({"avahi-publish-service", name, "_vyr._tcp", "6400"});
    EXPECT_TRUE(log.WaitForLine(Source, "InvalidAddressReceived: " + name, Timeout)) << publisher.Output() << log.Text();
    EXPECT_EQ(discovery->GetEntry(name), nullptr);
}

TEST_F(VyrDiscoveryDnsSdTest, ServiceOnAHostTheResolverCannotFindIsNotAdded)
{
    // The daemon resolves the host, the system's resolver does not know it.
    const std::string host = FreshName("ghost") + ".local";
    ChildProcess address({"avahi-publish-address", host, "10.77.1.9"});
    const std::string fullName = "GHOST (" + FreshName("service") + ")";
    ChildProcess publisher({"avahi-publish-service", "-H", host, fullName, "_vyr._tcp", "6400"});

    // Logged under the back-end's own source, as all its lines are.
    EXPECT_TRUE(WaitUntil([&] { return Mentions("[" + Source + "],std::system_error: "); }, Timeout))
        << address.Output() << publisher.Output() << log.Text();
    EXPECT_FALSE(Mentions("[VyrUtils.ResolveHostname],")) << log.Text();
    EXPECT_EQ(discovery->GetEntry(fullName), nullptr);
}

TEST_F(VyrDiscoveryDnsSdTest, NonAsciiNameOverADnsLabelIsPublishedCutAtACharacterBoundary)
{
    // 37 characters of two UTF-8 bytes each: within 63 characters, beyond DNS's 63 bytes.
    std::string name;
    for (int i = 0; i < 37; ++i) name += "\xC3\x84";
    const auto address = std::make_shared<VyrAddress>("DNSSDTEST", name, 6400);
    const std::string fullName = address->ToString();
    // 51 bytes are left for the name: 25 whole characters, not 25 and a half.
    EXPECT_EQ(fullName.size(), 62u);
    EXPECT_TRUE(discovery->RegisterAddress(address));
    EXPECT_TRUE(WaitUntil([&] { return Mentions("[" + Source + "],RegisterAddress: " + fullName); }, Timeout));
    EXPECT_FALSE(Mentions("RegisterAddress.Error")) << log.Text();
    EXPECT_EQ(discovery->NotPublishedReason(address), "");
}

TEST(VyrDiscoveryDnsSdResolves, LeaveNoOperationBehind)
{
    RequireNamespace();
    WaitForNoServices();
    constexpr int Services = 8;
    std::vector<std::unique_ptr<ChildProcess>> publishers;
    std::vector<std::string> names;
    for (int i = 0; i < Services; ++i) {
        names.push_back("RUN (" + FreshName("service") + ")");
        publishers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"avahi-publish-service", names.back(), "_vyr._tcp", std::to_string(6400 + i)}));
    }
    for (const auto& publisher : publishers) ASSERT_TRUE(publisher->WaitForLine("Established under name", Timeout));

    // Every dns_sd operation holds a socket of its own; a resolve left open would keep its socket. A
    // first back-end starts what stays for the process (the log's writer) before the count.
    std::make_shared<VyrDiscoveryDnsSd>()->Dispose();
    const long before = OpenDescriptors();
    auto discovery = std::make_shared<VyrDiscoveryDnsSd>();
    EXPECT_TRUE(WaitUntil([&] {
        return std::all_of(names.begin(), names.end(), [&](const auto& name) { return discovery->GetEntry(name) != nullptr; });
    }, Timeout));
    discovery->Dispose();
    EXPECT_EQ(OpenDescriptors(), before);
}

} // namespace

// test-labels: netns threaded
// The Avahi back-end against the real daemon of the private network namespace.
#include "linux/VyrDiscoveryAvahi.h"

#include "AvahiBrowse.h"
#include "ChildProcess.h"
#include "DbusTsanSuppressions.h"
#include "ForeignAnnouncer.h"
#include "FreshName.h"
#include "LogCapture.h"
#include "VyrAddress.h"
#include "VyrSend.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using libvyrnet::VyrAddress;
using libvyrnet::VyrDiscoveryEntryState;
using libvyrnet::VyrQuality;
using libvyrnet::VyrSend;
using libvyrnet::linux::VyrDiscoveryAvahi;
using vyrtest::AvahiBrowse;
using vyrtest::ChildProcess;
using vyrtest::ForeignAnnouncer;
using vyrtest::FreshName;
using vyrtest::LogCapture;
using vyrtest::WaitUntil;

namespace {

// Used both for log waits and for the slower waits on the daemon and on other clients.
constexpr auto Timeout = 15s;
const std::string Source = "VyrDiscoveryAvahi";

// Each test gets a fresh back-end, built in SetUp after the namespace check and disposed in
// TearDown; tests that dispose it themselves leave TearDown to call Dispose a second time.
class VyrDiscoveryAvahiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("VYR_NETNS"), nullptr) << "run through scripts/netns-run.sh";
        discovery = std::make_shared<VyrDiscoveryAvahi>();
    }

    void TearDown() override { discovery->Dispose(); }

    // MachineName is fixed and the name comes from FreshName; port defaults to 6400.
    std::shared_ptr<VyrAddress> NewAddress(const std::string& what, int32_t port = 6400)
    {
        return std::make_shared<VyrAddress>("AVAHITEST", FreshName(what), port);
    }

    bool Listed(const std::string& fullName)
    {
        // Reads the registry's list of full names; exactly one match is required, so a duplicate
        // fails too.
        const auto names = discovery->GetAddresses();
        return std::count(names->begin(), names->end(), fullName) == 1;
    }

    // Searches everything captured so far; tests call Flush first when the line may still be in
    // transit.
    bool Mentions(const std::string& text) const { return log.Text().find(text) != std::string::npos; }

    // One entry comes back per resolved record, so a name seen over IPv4 and IPv6 yields two; the
    // protocol field is printed when a port check fails.
    static std::vector<AvahiBrowse::Service> BrowsedAs(const std::string& fullName)
    {
        std::vector<AvahiBrowse::Service> found;
        for (const auto& service : AvahiBrowse::Resolved("_vyr._tcp", 10s)) {
            if (service.name == fullName) found.push_back(service);
        }
        return found;
    }

    LogCapture log;
    std::shared_ptr<VyrDiscoveryAvahi> discovery;
};

TEST_F(VyrDiscoveryAvahiTest, ConstructionAndReleaseLogTheirLines)
{
    EXPECT_TRUE(log.WaitForLine(Source, "BrowserStarted", Timeout));
    // Disposing here, before TearDown, lets the log be flushed and checked for the event thread's
    // exit line.
    discovery->Dispose();
    ASSERT_TRUE(log.Flush());
    // Exactly one exit line: the event thread ran and ended once.
    EXPECT_EQ(log.CountLines(Source, "EventThead exiting..."), 1) << log.Text();
    EXPECT_FALSE(Mentions("Failure")) << log.Text();
}

TEST_F(VyrDiscoveryAvahiTest, RegisteredSourceIsResolvedByAnotherClientUntilDeregistered)
{
    // 6400 is 0x1900: a byte swap either way would show as port 25.
    const auto address = NewAddress("published", 6400);
    const std::string fullName = address->ToString();
    ASSERT_TRUE(discovery->RegisterAddress(address));
    EXPECT_TRUE(log.WaitForLine(Source, "RegisterAddress.Success: " + fullName, Timeout));

    std::vector<AvahiBrowse::Service> seen;
    // The assignment inside the predicate keeps the last non-empty result so its ports can be
    // checked after the wait.
    ASSERT_TRUE(WaitUntil([&] { return !(seen = BrowsedAs(fullName)).empty(); }));
    for (const auto& service : seen) EXPECT_EQ(service.port, 6400) << service.protocol;

    ASSERT_TRUE(discovery->DeregisterAddress(address));
    EXPECT_TRUE(log.WaitForLine(Source, "DeRegisterAddress: " + fullName, Timeout));
    EXPECT_FALSE(Listed(fullName));
    EXPECT_TRUE(WaitUntil([&] { return BrowsedAs(fullName).empty(); }));
    // The source is already withdrawn, so a second withdrawal is reported as false.
    EXPECT_FALSE(discovery->DeregisterAddress(address));
}

TEST_F(VyrDiscoveryAvahiTest, SenderIsSeenByAvahiBrowseUntilReleased)
{
    // The sender registers through the process-wide registry, which on Linux is this back-end.
    const auto sender = VyrSend::Create(FreshName("sender"), VyrQuality::Default);
    const std::string fullName = sender->Address()->ToString();
    // The port is read from the sender's own address, since the sender chooses it.
    const int port = sender->Address()->Port;

    std::vector<AvahiBrowse::Service> seen;
    EXPECT_TRUE(WaitUntil([&] { return !(seen = BrowsedAs(fullName)).empty(); }));
    for (const auto& service : seen) EXPECT_EQ(service.port, port) << service.protocol;

    // Only the sender's release withdraws its source; nothing here deregisters it directly.
    sender->Dispose();
    EXPECT_TRUE(WaitUntil([&] { return BrowsedAs(fullName).empty(); }));
}

TEST_F(VyrDiscoveryAvahiTest, ServicePublishedByAnotherClientIsListedUntilWithdrawn)
{
    const std::string fullName = "PEER (" + FreshName("peer") + ")";
    // Held through a unique_ptr so that reset() ends the publisher, and with it the service,
    // partway through the test.
    auto publisher = std::make_unique<ChildProcess>(std::vector<std::string>{"avahi-publish-service", fullName, "_vyr._tcp", "6400"});

    ASSERT_TRUE(WaitUntil([&] { return Listed(fullName); })) << publisher->Output();
    const auto found = discovery->FindByFullName(fullName);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Port.load(), 6400);
    // A service found on the network is Discovered; the back-end's own sources show Registered
    // instead.
    EXPECT_EQ(discovery->GetEntry(fullName)->State, VyrDiscoveryEntryState::Discovered);
    // Announced over IPv4 and IPv6, each resolved on its own: one entry with both addresses.
    const auto v4 = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::make_address_v4("10.77.1.1"));
    // The namespace's IPv6 address; the IPv4 one above is stored v4-mapped, so it is compared in
    // that form.
    const auto v6 = asio::ip::make_address("fd77:1::1");
    EXPECT_TRUE(WaitUntil([&] { return found->HasAddress(v4) && found->HasAddress(v6); })) << log.Text();
    ASSERT_TRUE(log.Flush());
    // The second resolve only adds an address to the existing entry, so "New" is logged once, not
    // once per protocol.
    EXPECT_EQ(log.CountLines("VyrDiscovery", "New: " + fullName + ":6400"), 1) << log.Text();

    // Ending the publisher withdraws the service, which must both drop it from the registry and
    // log a Remove line.
    publisher.reset();
    EXPECT_TRUE(WaitUntil([&] { return !Listed(fullName); }));
    EXPECT_TRUE(log.WaitForLine("VyrDiscovery", "Remove: " + fullName + ":6400", Timeout));
}

TEST_F(VyrDiscoveryAvahiTest, OwnRegistrationComingBackLeavesTheLocalEntryAsItIs)
{
    const auto address = NewAddress("own");
    const std::string fullName = address->ToString();
    ASSERT_TRUE(discovery->RegisterAddress(address));

    // A service published after ours is resolved after ours: once it is listed, ours came back.
    const std::string marker = "PEER (" + FreshName("after-own") + ")";
    // Its own port, 6401, keeps the marker apart from the source under test.
    ChildProcess publisher({"avahi-publish-service", marker, "_vyr._tcp", "6401"});
    ASSERT_TRUE(WaitUntil([&] { return Listed(marker); })) << publisher.Output();

    EXPECT_TRUE(Listed(fullName));
    EXPECT_EQ(discovery->GetEntry(fullName)->State, VyrDiscoveryEntryState::Registered);
    // The browse result must not have given the local source any addresses.
    EXPECT_TRUE(address->Addresses()->empty());
    ASSERT_TRUE(log.Flush());
    // No New or AddIP line: the returning registration is recognised as our own and not handled as
    // a discovered one.
    EXPECT_FALSE(Mentions("[VyrDiscovery],New: " + fullName)) << log.Text();
    EXPECT_FALSE(Mentions("[VyrDiscovery],AddIP: " + fullName)) << log.Text();
}

// Another host announces a service under our source's full name, on port 7001, and keeps it: while
// the daemon still probes for our name, or once it has published it.
class VyrDiscoveryAvahiCollisionTest : public VyrDiscoveryAvahiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VyrDiscoveryAvahiCollisionTest, OursStaysAsItIsIsLoggedOnceAndIsPublishedAgainOnceTheOtherHostGoes)
{
    const bool afterPublished = GetParam();
    const auto address = NewAddress("collide");
    // A loopback address is given so the test can see that the collision leaves the source's
    // addresses unchanged; it is expected back in v4-mapped form.
    address->AddAddress(asio::ip::make_address("127.0.0.1"));
    const std::string fullName = address->ToString();
    // True only when the name is browsed at all and every record of it carries the given port.
    const auto onlyOn = [&](int port) {
        const std::vector<AvahiBrowse::Service> seen = BrowsedAs(fullName);
        return !seen.empty() && std::all_of(seen.begin(), seen.end(), [&](const auto& service) { return service.port == port; });
    };
    ASSERT_TRUE(discovery->RegisterAddress(address));
    if (afterPublished) {
        // In the OncePublished case the other host appears only after ours is on the network.
        ASSERT_TRUE(WaitUntil([&] { return onlyOn(6400); }));
    }
    // Announces under our full name from a different host name and on port 7001.
    auto other = std::make_unique<ForeignAnnouncer>(fullName, FreshName("remote"), 7001);

    // The daemon withdrew our source; that is logged.
    const std::string collision = "RegisterAddress.Collision: " + fullName + ": name taken on the network";
    ASSERT_TRUE(log.WaitForLine(Source, collision, Timeout)) << log.Text();
    if (!afterPublished) {
        // The browser resolves the other host's service under our full name.
        EXPECT_TRUE(WaitUntil([&] { return address->Port != 6400 || Mentions("[VyrDiscovery],Collision: " + fullName + ":7001"); }))
            << log.Text();
    }
    // The other host's port 7001 must never be copied onto our source.
    EXPECT_EQ(address->Port.load(), 6400);
    const auto loopback = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback());
    EXPECT_EQ(*address->Addresses(), std::vector<asio::ip::address>{loopback});
    EXPECT_EQ(discovery->GetEntry(fullName)->State, VyrDiscoveryEntryState::Registered);
    EXPECT_EQ(discovery->FindByFullName(fullName), address);
    EXPECT_EQ(discovery->NotPublishedReason(address), "name taken on the network");

    // Tried again while the other host keeps the name: still refused, and not logged again.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(discovery->NotPublishedReason(address), "name taken on the network");
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines(Source, collision), 1) << log.Text();

    // With the other host gone, the reason must clear and our source must come back on port 6400
    // alone.
    other.reset();
    EXPECT_TRUE(WaitUntil([&] { return discovery->NotPublishedReason(address).empty(); }, Timeout))
        << discovery->NotPublishedReason(address);
    EXPECT_TRUE(WaitUntil([&] { return onlyOn(6400); }));
    EXPECT_EQ(discovery->FindByFullName(fullName), address);
}

INSTANTIATE_TEST_SUITE_P(When, VyrDiscoveryAvahiCollisionTest, ::testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "OncePublished" : "WhileProbing"; });

TEST_F(VyrDiscoveryAvahiTest, SecondLocalSourceOfOneFullNameIsRefusedWithTheReason)
{
    const auto first = NewAddress("twice");
    // Same machine and name as the first, so the same full name, on another port.
    const auto second = std::make_shared<VyrAddress>(first->MachineName, first->Name, 6401);
    ASSERT_TRUE(discovery->RegisterAddress(first));
    // The registry refuses the duplicate; the refusal is logged under "VyrDiscovery", not under
    // the back-end's name.
    EXPECT_FALSE(discovery->RegisterAddress(second));

    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(log.CountLines(Source, "RegisterAddress.Success: " + first->ToString()), 1);
    EXPECT_EQ(log.CountLines("VyrDiscovery", "RegisterAddress.Refused: " + second->ToString()
                             + ": another source of this program publishes that name"), 1) << log.Text();
    EXPECT_EQ(discovery->FindByFullName(first->ToString()), first);
}

TEST_F(VyrDiscoveryAvahiTest, SourceKnownAsDiscoveredIsRefusedAndItsReleaseLeavesThatSourceListed)
{
    const std::string machine = "PEER";
    const std::string name = FreshName("taken");
    const std::string fullName = machine + " (" + name + ")";
    ChildProcess publisher({"avahi-publish-service", fullName, "_vyr._tcp", "6402"});
    ASSERT_TRUE(WaitUntil([&] { return Listed(fullName); })) << publisher.Output();
    // Kept to check afterwards that the same entry object is still listed.
    const auto theirs = discovery->GetEntry(fullName);

    const auto local = std::make_shared<VyrAddress>(machine, name, 6400);
    // The name is already listed as discovered, so registration is refused without reaching the
    // daemon and without a "Could not" line.
    EXPECT_FALSE(discovery->RegisterAddress(local));
    ASSERT_TRUE(log.Flush());
    EXPECT_FALSE(Mentions("RegisterAddress.Success: " + fullName));
    EXPECT_FALSE(Mentions("Could not")) << log.Text();

    // Ours was never published: the source listed under its name is the other program's.
    EXPECT_FALSE(discovery->DeregisterAddress(local));
    EXPECT_TRUE(Listed(fullName));
    EXPECT_EQ(discovery->GetEntry(fullName), theirs);
    EXPECT_EQ(theirs->State, VyrDiscoveryEntryState::Discovered);
    // Our failed withdrawal must not dispose the other program's entry.
    EXPECT_FALSE(theirs->IsDisposed());
    ASSERT_TRUE(log.Flush());
    EXPECT_FALSE(Mentions("DeRegisterAddress: " + fullName)) << log.Text();
}

TEST_F(VyrDiscoveryAvahiTest, SourceRefusedForAnotherHostsNameIsPublishedOnceThatSourceGoes)
{
    // Another host's source, announced before ours is registered.
    const auto local = NewAddress("freed");
    const std::string fullName = local->ToString();
    // The other host's service is listed before ours is registered.
    auto other = std::make_unique<ForeignAnnouncer>(fullName, FreshName("remote"), 6402);
    ASSERT_TRUE(WaitUntil([&] { return Listed(fullName); })) << log.Text();
    // Refused with a reason, yet kept: once the other host goes the source is published and found
    // under its full name.
    EXPECT_FALSE(discovery->RegisterAddress(local));
    EXPECT_EQ(discovery->NotPublishedReason(local), "name taken on the network");

    other.reset();
    EXPECT_TRUE(WaitUntil([&] { return discovery->NotPublishedReason(local).empty(); }, Timeout))
        << discovery->NotPublishedReason(local);
    EXPECT_EQ(discovery->FindByFullName(fullName), local);
    EXPECT_TRUE(WaitUntil([&] {
        const auto seen = BrowsedAs(fullName);
        return !seen.empty() && std::all_of(seen.begin(), seen.end(), [](const auto& service) { return service.port == 6400; });
    }));
}

TEST_F(VyrDiscoveryAvahiTest, ServiceNameThatIsNoFullNameIsNotAdded)
{
    // Without the parenthesised part the name is not a full name, so the back-end logs it and adds
    // nothing.
    const std::string name = "NOPARENS-" + FreshName("plain");
    ChildProcess publisher({"avahi-publish-service", name, "_vyr._tcp", "6400"});
    EXPECT_TRUE(log.WaitForLine(Source, "InvalidAddressReceived: " + name, Timeout)) << publisher.Output();
    EXPECT_EQ(discovery->GetEntry(name), nullptr);
}

TEST_F(VyrDiscoveryAvahiTest, NonAsciiNameOverADnsLabelIsPublishedCutAtACharacterBoundary)
{
    // Thirty two-byte characters: within 63 characters, beyond DNS's 63 bytes.
    std::string name = FreshName("cut") + " ";
    // Each append adds one two-byte character, sixty bytes in all.
    for (int i = 0; i < 30; ++i) name += "\xD0\x96";
    const auto address = std::make_shared<VyrAddress>("AVAHITEST", name, 6400);
    const std::string fullName = address->ToString();
    // The full name is cut to at most 63 bytes; if one more two-byte character would reach 64, it
    // is dropped whole, leaving 62.
    ASSERT_GE(fullName.size(), 62u);
    ASSERT_LE(fullName.size(), 63u);
    // The name ends with a whole two-byte character and the closing parenthesis, so nothing was
    // cut mid-character.
    ASSERT_EQ(fullName.substr(fullName.size() - 3), "\xD0\x96)");

    ASSERT_TRUE(discovery->RegisterAddress(address));
    EXPECT_TRUE(log.WaitForLine(Source, "RegisterAddress.Success: " + fullName, Timeout)) << log.Text();
    EXPECT_EQ(discovery->NotPublishedReason(address), "");
    // The same name on the network as in the registry, and what a receiver makes of it.
    EXPECT_TRUE(WaitUntil([&] { return !BrowsedAs(fullName).empty(); }));
    // A receiver parsing the browsed name must get back the same full name.
    EXPECT_EQ(VyrAddress::Create(fullName, 6400)->ToString(), fullName);
    EXPECT_EQ(discovery->FindByFullName(fullName), address);
}

TEST_F(VyrDiscoveryAvahiTest, CaseVariantIsRefusedWithItsNameAndTheFirstStaysPublished)
{
    const auto first = NewAddress("cam");
    std::string upper = first->Name;
    // Upper-casing through unsigned char keeps std::toupper defined for bytes above 127.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto second = std::make_shared<VyrAddress>(first->MachineName, upper, 6401);
    ASSERT_TRUE(discovery->RegisterAddress(first));
    // Refused because it differs from the first only in case; the log line and reason quote the
    // first source's name.
    EXPECT_FALSE(discovery->RegisterAddress(second));

    EXPECT_TRUE(log.WaitForText(",[VyrDiscovery],RegisterAddress.Refused: " + second->ToString() + ": differs only in case from \""
                                + first->ToString() + "\"")) << log.Text();
    EXPECT_NE(discovery->NotPublishedReason(second).find(first->ToString()), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return !BrowsedAs(first->ToString()).empty(); }));
    // The refused variant must not reach the network.
    EXPECT_TRUE(BrowsedAs(second->ToString()).empty());
    EXPECT_FALSE(Mentions("Could not")) << log.Text();
}

TEST_F(VyrDiscoveryAvahiTest, SourceWhoseNameAnotherProgramHereHeldIsPublishedOnceItLetsGo)
{
    // Another client of this machine's daemon takes the name first. The daemon probes it for most
    // of a second before any browser sees it, so ours is refused by the daemon, not by the registry.
    const auto other = std::make_shared<VyrDiscoveryAvahi>();
    const auto theirs = NewAddress("held");
    const auto ours = std::make_shared<VyrAddress>(theirs->MachineName, theirs->Name, 6401);
    const std::string fullName = ours->ToString();
    ASSERT_TRUE(other->RegisterAddress(theirs));
    ASSERT_TRUE(discovery->RegisterAddress(ours));
    // The reason is already set when RegisterAddress returns.
    EXPECT_EQ(discovery->NotPublishedReason(ours), "name taken by another program on this machine");
    // The network sees the one service of that name, on the other program's port.
    const auto onlyOn = [&](int port) {
        const std::vector<AvahiBrowse::Service> seen = BrowsedAs(fullName);
        return !seen.empty() && std::all_of(seen.begin(), seen.end(), [&](const auto& service) { return service.port == port; });
    };
    // Only the other program's source, on 6400, is on the network.
    ASSERT_TRUE(WaitUntil([&] { return onlyOn(6400); }));

    // Still refused on the next tries, which are not logged again.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(discovery->NotPublishedReason(ours), "name taken by another program on this machine");
    ASSERT_TRUE(log.Flush());
    // The retries during the 7 s wait must not repeat this line.
    EXPECT_EQ(log.CountLines(Source, "RegisterAddress.Failed: " + fullName + ": name taken by another program on this machine"), 1)
        << log.Text();

    // Releasing the other back-end frees the name, so ours must be published on its own port,
    // 6401.
    other->Dispose();
    EXPECT_TRUE(WaitUntil([&] { return discovery->NotPublishedReason(ours).empty(); }, 10s))
        << discovery->NotPublishedReason(ours);
    EXPECT_TRUE(WaitUntil([&] { return onlyOn(6401); }));
    EXPECT_EQ(discovery->FindByFullName(fullName), ours);
}

// A second router on this machine: another program publishes the same names, some long enough for
// our browse to have found them (the registry refuses ours), some just now (the daemon refuses
// ours). Either way the cause is one and so is the reason, and each is published once it lets go.
TEST_F(VyrDiscoveryAvahiTest, NamesAnotherProgramHereHoldsGiveOneReasonHoweverTheyWereFound)
{
    const std::string takenHere = "name taken by another program on this machine";
    const auto other = std::make_shared<VyrDiscoveryAvahi>();
    const auto theirsFound = NewAddress("found-here");
    ASSERT_TRUE(other->RegisterAddress(theirsFound));
    // Waiting until our browse lists it makes this name one the registry already knows.
    ASSERT_TRUE(WaitUntil([&] { return Listed(theirsFound->ToString()); })) << log.Text();
    const auto theirsFresh = NewAddress("fresh-here");
    // Registered without waiting, so only the daemon can find this name taken.
    ASSERT_TRUE(other->RegisterAddress(theirsFresh));

    const auto oursFound = std::make_shared<VyrAddress>(theirsFound->MachineName, theirsFound->Name, 6401);
    const auto oursFresh = std::make_shared<VyrAddress>(theirsFresh->MachineName, theirsFresh->Name, 6401);
    // Known from the browse, so the registry refuses it: false.
    EXPECT_FALSE(discovery->RegisterAddress(oursFound));
    // Accepted by the registry and refused later by the daemon: true.
    EXPECT_TRUE(discovery->RegisterAddress(oursFresh));
    EXPECT_EQ(discovery->NotPublishedReason(oursFound), takenHere);
    EXPECT_EQ(discovery->NotPublishedReason(oursFresh), takenHere);

    other->Dispose();
    // Both must be published once the other program lets go, however each was refused.
    for (const auto& ours : {oursFound, oursFresh}) {
        EXPECT_TRUE(WaitUntil([&] { return discovery->NotPublishedReason(ours).empty(); }, Timeout))
            << ours->ToString() << ": " << discovery->NotPublishedReason(ours);
        EXPECT_EQ(discovery->FindByFullName(ours->ToString()), ours);
    }
}

TEST_F(VyrDiscoveryAvahiTest, RegistrationsFromSeveralThreadsWhileBrowsing)
{
    // Registrations and withdrawals race with the event thread's own callbacks on the registry.
    constexpr int Threads = 4;
    // Four threads of five sources each: 20 registrations.
    constexpr int PerThread = 5;
    std::vector<std::vector<std::shared_ptr<VyrAddress>>> addresses(Threads);
    for (auto& list : addresses)
        for (int i = 0; i < PerThread; ++i) list.push_back(NewAddress("many"));
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // t is captured by value; the index would change under the threads otherwise.
        threads.emplace_back([&, t] {
            for (const auto& address : addresses[t])
                if (discovery->RegisterAddress(address)) ++registered;
        });
    }
    for (auto& thread : threads) thread.join();
    // Every registration must succeed, whatever order the threads ran in.
    EXPECT_EQ(registered.load(), Threads * PerThread);

    // Wait until the browser has brought them back (a service published after them is listed), then
    // withdraw them all at once.
    const std::string marker = "PEER (" + FreshName("after-many") + ")";
    ChildProcess publisher({"avahi-publish-service", marker, "_vyr._tcp", "6401"});
    EXPECT_TRUE(WaitUntil([&] { return Listed(marker); })) << publisher.Output();
    // The first threads are all joined, so the vector can be emptied and reused.
    threads.clear();
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (const auto& address : addresses[t]) EXPECT_TRUE(discovery->DeregisterAddress(address));
        });
    }
    for (auto& thread : threads) thread.join();
    // A resolve still under way may list a withdrawn name once more; its removal follows it.
    EXPECT_TRUE(WaitUntil([&] {
        return std::none_of(addresses.begin(), addresses.end(), [&](const auto& list) {
            return std::any_of(list.begin(), list.end(), [&](const auto& a) { return discovery->GetEntry(a) != nullptr; });
        });
    })) << log.Text();
}

} // namespace

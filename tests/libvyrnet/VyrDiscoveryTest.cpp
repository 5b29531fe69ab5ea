// test-labels: threaded
#include "Environment.h"
#include "LogCapture.h"
#include "VyrAddress.h"
#include "VyrCulture.h"
#include "VyrDiscovery.h"
#include "WaitUntil.h"
#include "detail/VyrDiscoveryEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

using namespace libvyrnet;
using namespace std::chrono_literals;
using vyrtest::LogCapture;

namespace {

using IPList = std::vector<asio::ip::address>;

// Parses numeric text only: asio's make_address throws on a host name, so each caller passes a
// literal address.
asio::ip::address Ip(const char* text) { return asio::ip::make_address(text); }

// Builds one of this program's own sources. The default port 6400 is also the port most discovered
// entries in these tests use, so port look-ups must say whether they want a local or a discovered
// entry.
std::shared_ptr<VyrAddress> Local(const char* machine, const char* name, int32_t port = 6400)
{
    return std::make_shared<VyrAddress>(machine, name, port);
}

// GetAddresses hands back a pointer-like list. An absent list is read as empty here, so tests can
// compare the result with a plain vector.
std::vector<std::string> NamesOf(VyrDiscovery& registry)
{
    const auto names = registry.GetAddresses();
    return names ? *names : std::vector<std::string>{};
}

// Counts notices and checks, from another thread, that the registry lock is free while it is told.
class Recorder : public IVyrDiscoveryNotify {
public:
    // Keeps a reference, so the registry must outlive every notice this recorder receives.
    explicit Recorder(VyrDiscovery& registry) : Registry(registry) {}

    void Notify(const std::shared_ptr<VyrAddress>& address) override
    {
        // The probe takes the registry's lock from another thread. If Notify were called with that
        // lock held, the probe could not finish, wait_for would time out after 5s, and LockWasFree
        // would drop. Destroying an std::async future also waits for the task, so the probe ends
        // before Notify returns.
        auto probe = std::async(std::launch::async, [this] { return Registry.GetEntry("probe (x)"); });
        // Once a single probe has timed out, the flag stays false for the rest of the test.
        LockWasFree = LockWasFree && probe.wait_for(5s) == std::future_status::ready;
        // Last is a shared_ptr assigned from whichever thread sends the notice, so it is guarded.
        // Count and LockWasFree are atomics, so tests and WaitUntil can read them without the
        // mutex.
        std::scoped_lock lock(LastLock);
        Last = address;
        ++Count;
    }

    VyrDiscovery& Registry;
    std::atomic<int> Count{0};
    std::atomic<bool> LockWasFree{true};
    std::mutex LastLock;
    std::shared_ptr<VyrAddress> Last;
};

class VyrDiscoveryTest : public ::testing::Test {
protected:
    // Releases the entries of every test's registry. In ReleaseReleasesEveryEntry this runs after
    // the test has already called Dispose, so a second Dispose must be harmless.
    void TearDown() override { Registry->Dispose(); }

    // Each test builds its own registry rather than using the GetInstance one, so entries never
    // leak between tests.
    std::shared_ptr<VyrDiscovery> Registry = std::make_shared<VyrDiscovery>();
};

} // namespace

TEST_F(VyrDiscoveryTest, FreshRegistryIsEmptyAndSweepsAtMostEveryTenSeconds)
{
    EXPECT_TRUE(NamesOf(*Registry).empty());

    // Listed after the first sweep, already expired: only a later sweep would remove it.
    auto entry = Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, std::nullopt);
    ASSERT_TRUE(entry);
    entry->Expires = VyrDiscovery::Clock::now() - 1s;
    // The expired entry is still listed: reading the list does not remove it.
    EXPECT_EQ(NamesOf(*Registry), std::vector<std::string>{"REMOTE (Cam 1)"});

    // An explicit sweep removes it, however little time has passed.
    Registry->RemoveExpiredAddresses();
    EXPECT_TRUE(NamesOf(*Registry).empty());
}

TEST_F(VyrDiscoveryTest, ExpirySweepsOnlyDiscoveredEntriesWhoseTimeHasPassed)
{
    auto never = Registry->UpdateDiscoveredEntry("REMOTE (Never)", 6400, std::nullopt);
    auto later = Registry->UpdateDiscoveredEntry("REMOTE (Later)", 6401, std::nullopt);
    auto past = Registry->UpdateDiscoveredEntry("REMOTE (Past)", 6402, std::nullopt);
    Registry->RegisterAddress(Local("HERE", "Mine"));
    // This local source's expiry lies an hour in the past, yet the sweep must keep it, because
    // only discovered entries expire.
    Registry->GetEntry("HERE (Mine)")->Expires = VyrDiscovery::Clock::now() - 1h;
    later->Expires = VyrDiscovery::Clock::now() + 1h;
    past->Expires = VyrDiscovery::Clock::now() - 1s;

    Registry->RemoveExpiredAddresses();

    // An entry whose expiry was never set counts as never expiring.
    EXPECT_TRUE(Registry->GetEntry("REMOTE (Never)"));
    EXPECT_TRUE(Registry->GetEntry("REMOTE (Later)"));
    EXPECT_FALSE(Registry->GetEntry("REMOTE (Past)"));
    EXPECT_TRUE(Registry->GetEntry("HERE (Mine)"));
    // Unlike RemoveDiscoveredEntry, which disposes the entry it removes, the sweep only drops it
    // from the registry.
    EXPECT_FALSE(past->IsDisposed()); // swept, not released
}

// The list of names is changed in place as sources come and go, singly and swept many at once: it
// stays what a stable sort of the sources' names in the order they came would give, names that
// collate alike (a soft hyphen or a control character is ignored) included.
TEST_F(VyrDiscoveryTest, TheNameListStaysSortedAsSourcesComeAndGo)
{
    const std::vector<std::string> machines{"cam", "CAM", "Cam", "Ca\u00ADm", "Ca\x01m", "\u00C4rger", "zeta", "Alpha"};
    std::vector<std::string> pool;
    for (const std::string& machine : machines)
        for (const char* name : {"1", "2", "B", "b", "B\u00AD"}) pool.push_back(machine + " (" + name + ")");
    // Arrival order matters: the stable sort keeps equal-collating names in the order they came,
    // so the registry must insert a new name after the names that tie with it.
    std::vector<std::string> present; // in the order they came
    const auto expected = [&] {
        std::vector<std::string> sorted = present;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const std::string& a, const std::string& b) { return VyrCulture::Compare(a, b) < 0; });
        return sorted;
    };
    // A fixed seed makes the 400 toggles the same on every run.
    std::mt19937 random(21);
    for (int step = 0; step < 400; ++step) {
        // Each step picks a name, adds it if absent and removes it if present, so the list both
        // grows and shrinks.
        const std::string& name = pool[random() % pool.size()];
        const auto found = std::find(present.begin(), present.end(), name);
        if (found == present.end()) {
            ASSERT_TRUE(Registry->UpdateDiscoveredEntry(name, 6400, std::nullopt));
            present.push_back(name);
        } else {
            ASSERT_TRUE(Registry->RemoveDiscoveredEntry(name));
            present.erase(found);
        }
        // Checked after every step; the streamed step number shows where the order first went
        // wrong.
        ASSERT_EQ(NamesOf(*Registry), expected()) << "step " << step;
    }

    // Every other source expires; one sweep takes them all.
    for (size_t i = 0; i < present.size(); i += 2) Registry->GetEntry(present[i])->Expires = VyrDiscovery::Clock::now() - 1s;
    std::vector<std::string> kept;
    for (size_t i = 1; i < present.size(); i += 2) kept.push_back(present[i]);
    Registry->RemoveExpiredAddresses();
    present = kept;
    EXPECT_EQ(NamesOf(*Registry), expected());
}

// Runs in a fresh process, where the culture is chosen before anything reads it.
[[noreturn]] void ExitWithCollationCheck(const char* lang)
{
    // LC_ALL and then LC_COLLATE take precedence over LANG when they are set, so both are passed
    // nullptr to let LANG alone pick the collation.
    vyrtest::SetEnvironment("LANG", lang);
    vyrtest::SetEnvironment("LC_ALL", nullptr);
    vyrtest::SetEnvironment("LC_COLLATE", nullptr);
    VyrDiscovery registry;
    for (const char* name : {"b", "A", "a"}) registry.UpdateDiscoveredEntry("STUDIO (" + std::string(name) + ")", 6400, std::nullopt);
    // Byte order would give "STUDIO (A)", "STUDIO (a)", "STUDIO (b)". The test expects the
    // lower-case a first even under "C", so the registry must sort by its own collation, not by
    // bytes.
    const std::vector<std::string> expected{"STUDIO (a)", "STUDIO (A)", "STUDIO (b)"};
    // The result leaves the child process as its exit code, since gtest expectations inside a
    // death-test child do not reach the parent.
    std::exit(NamesOf(registry) == expected ? 0 : 1);
}

class VyrDiscoveryCultureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VyrDiscoveryCultureTest, NamesAreSortedByCollationNotCodeUnits)
{
    // The threadsafe style re-runs the test binary for the child instead of only forking, which
    // these threaded tests need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty pattern accepts any stderr; only exit code 0 counts.
    EXPECT_EXIT(ExitWithCollationCheck(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cultures, VyrDiscoveryCultureTest, ::testing::Values("en_US.UTF-8", "C"));

TEST_F(VyrDiscoveryTest, RegisterRefusesAListedLocalNameAndReplacesADiscoveredOne)
{
    EXPECT_TRUE(Registry->RegisterAddress(Local("HERE", "Out 1")));
    // A second local source with the same full name is refused even on another port, and the first
    // keeps port 6400.
    EXPECT_FALSE(Registry->RegisterAddress(Local("HERE", "Out 1", 6401)));
    EXPECT_EQ(Registry->GetEntry("HERE (Out 1)")->Address->Port, 6400);

    auto discovered = Registry->UpdateDiscoveredEntry("HERE (Out 2)", 6500, std::nullopt);
    auto mine = Local("HERE", "Out 2", 6402);
    // A discovered entry holding the name gives way to the local source: it is disposed and
    // replaced, not kept beside it.
    EXPECT_TRUE(Registry->RegisterAddress(mine));
    EXPECT_TRUE(discovered->IsDisposed());
    auto entry = Registry->GetEntry("HERE (Out 2)");
    EXPECT_EQ(entry->Address, mine);
    EXPECT_EQ(entry->State, VyrDiscoveryEntryState::Local);
    // Two entries, Out 1 and Out 2: the replaced discovered entry no longer counts.
    EXPECT_EQ(Registry->GetAddressesInternal().size(), 2u);

    EXPECT_TRUE(Registry->DeregisterAddress(mine));
    EXPECT_TRUE(entry->IsDisposed());
    // The entry was already removed, so a repeat deregistration reports false.
    EXPECT_FALSE(Registry->DeregisterAddress(mine));
    EXPECT_EQ(NamesOf(*Registry), std::vector<std::string>{"HERE (Out 1)"});
}

namespace {

// Refuses, as the DNS-SD back-ends do, a source whose name a discovered source holds; checks that it
// is never asked while the registry's lock is held. With DropHolder the holder goes between the
// refusal and its record, as it may on a back-end's event thread.
class TakenNameRegistry : public VyrDiscovery {
public:
    std::atomic<bool> LockWasFree{true};
    std::atomic<bool> DropHolder{false};

protected:
    // Every registration attempt passes through here. The probe shows whether the registry's lock
    // is held while the back-end is asked.
    bool RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address) override
    {
        auto probe = std::async(std::launch::async, [this] { return GetEntry("probe (x)"); });
        LockWasFree = LockWasFree && probe.wait_for(5s) == std::future_status::ready;
        // With no entry under the source's name, the default registration runs. Otherwise the name
        // is held and the attempt is refused.
        if (!GetEntry(address)) return RegisterAddressDefault(address);
        // Removes the holder before returning the refusal, so the registry must notice that the
        // name came free before it records why it refused.
        if (DropHolder) RemoveDiscoveredEntry(address->ToString());
        return false;
    }
};

struct HolderLeaves {
    const char* what;
    // Receives the registry and the holder's entry, and makes the holder leave in one way.
    std::function<void(VyrDiscovery&, VyrDiscoveryEntry&)> leave;
};

// gtest finds this overload by argument lookup and prints the case's what text instead of raw
// bytes.
void PrintTo(const HolderLeaves& c, std::ostream* out) { *out << c.what; }

class VyrDiscoveryTakenName : public ::testing::TestWithParam<HolderLeaves> {};

} // namespace

// Another program's source holds the name; once it leaves the registry, however it leaves, ours is
// registered, its reason clears and its receivers are told.
TEST_P(VyrDiscoveryTakenName, RefusedSourceIsRegisteredOnceTheHolderLeaves)
{
    auto registry = std::make_shared<TakenNameRegistry>();
    auto recorder = std::make_shared<Recorder>(*registry);
    registry->Subscribe(recorder);
    auto theirs = registry->UpdateDiscoveredEntry("HERE (Out 1)", 6500, std::nullopt);
    auto mine = Local("HERE", "Out 1");
    // Gives the local source an address before it is refused and later registered.
    mine->AddAddress(Ip("127.0.0.1"));

    // Refused because the discovered entry holds the name, and that entry stays listed.
    EXPECT_FALSE(registry->RegisterAddress(mine));
    EXPECT_EQ(registry->NotPublishedReason(mine), "name taken on the network");
    EXPECT_EQ(registry->GetEntry("HERE (Out 1)"), theirs);

    // Once the holder leaves, the registry retries the refused source by itself; nothing here
    // calls RegisterAddress again.
    GetParam().leave(*registry, *theirs);
    // The retry may finish on another thread, hence the wait. Exactly one notice is the
    // registration of mine, and the streamed reason shows why it did not happen.
    EXPECT_TRUE(vyrtest::WaitUntil([&] { return recorder->Count == 1; })) << registry->NotPublishedReason(mine);
    const auto entry = registry->GetEntry("HERE (Out 1)");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Address, mine);
    EXPECT_EQ(registry->NotPublishedReason(mine), "");
    // The retry must also call RegisterAddressInternal with the registry's lock free.
    EXPECT_TRUE(registry->LockWasFree);
    registry->Dispose();
}

INSTANTIATE_TEST_SUITE_P(Ways, VyrDiscoveryTakenName,
    ::testing::Values(
        HolderLeaves{"withdrawn", [](VyrDiscovery& r, VyrDiscoveryEntry& e) { r.RemoveDiscoveredEntry(e.Address->ToString()); }},
        HolderLeaves{"expired", [](VyrDiscovery& r, VyrDiscoveryEntry& e) {
            e.Expires = VyrDiscovery::Clock::now() - 1s;
            r.RemoveExpiredAddresses();
        }},
        HolderLeaves{"the browse ends", [](VyrDiscovery& r, VyrDiscoveryEntry&) { r.RemoveBrowsedEntries(); }}),
    [](const testing::TestParamInfo<HolderLeaves>& info) { return "case" + std::to_string(info.index); });

TEST(VyrDiscoveryTakenNameRace, HolderGoneBeforeTheRefusalIsRecordedStillFreesTheName)
{
    auto registry = std::make_shared<TakenNameRegistry>();
    registry->DropHolder = true;
    registry->UpdateDiscoveredEntry("HERE (Out 1)", 6500, std::nullopt);
    auto mine = Local("HERE", "Out 1");

    // The holder is already gone when the refusal returns. The registry must still find the free
    // name and register mine later.
    EXPECT_FALSE(registry->RegisterAddress(mine));
    EXPECT_TRUE(vyrtest::WaitUntil([&] { return registry->FindByFullName("HERE (Out 1)") == mine; }));
    EXPECT_EQ(registry->NotPublishedReason(mine), "");
    registry->Dispose();
}

// The reason says where the holder is, as the back-end that found it tells.
TEST(VyrDiscoveryTakenNameReason, SaysWhetherAnotherProgramOfThisMachineHoldsTheName)
{
    const struct {
        bool fromThisMachine;
        const char* reason;
    } cases[] = {{false, "name taken on the network"}, {true, "name taken by another program on this machine"}};
    for (const auto& c : cases) {
        auto registry = std::make_shared<TakenNameRegistry>();
        registry->UpdateDiscoveredEntry("HERE (Out 1)", 6500, std::nullopt, c.fromThisMachine);
        auto mine = Local("HERE", "Out 1");
        EXPECT_FALSE(registry->RegisterAddress(mine));
        EXPECT_EQ(registry->NotPublishedReason(mine), c.reason);
        registry->Dispose();
    }
}

// Two sources of this program wait for one name; the first is released before the name is free, so
// the second gets it and the first stays unregistered.
TEST(VyrDiscoveryTakenNameRelease, ReleasedRefusedSourceIsForgotten)
{
    auto registry = std::make_shared<TakenNameRegistry>();
    registry->UpdateDiscoveredEntry("HERE (Out 1)", 6500, std::nullopt);
    auto first = Local("HERE", "Out 1", 6400);
    auto second = Local("HERE", "Out 1", 6401);
    // Both sources of this program are refused and wait for the same name.
    EXPECT_FALSE(registry->RegisterAddress(first));
    EXPECT_FALSE(registry->RegisterAddress(second));

    // Neither was published: the holder stays listed.
    const auto theirs = registry->GetEntry("HERE (Out 1)");
    // Deregistering a source that was never published reports false. It only forgets the waiting
    // source and must not touch the holder.
    EXPECT_FALSE(registry->DeregisterAddress(first));
    EXPECT_EQ(registry->GetEntry("HERE (Out 1)"), theirs);
    EXPECT_FALSE(theirs->IsDisposed());
    registry->RemoveDiscoveredEntry("HERE (Out 1)");
    // After the holder leaves, only the still-waiting second source takes the name.
    EXPECT_TRUE(vyrtest::WaitUntil([&] { return registry->FindByFullName("HERE (Out 1)") == second; }))
        << registry->NotPublishedReason(second);
    // Exactly one entry remains, so the released first source was not registered as well.
    EXPECT_EQ(registry->GetAddressesInternal().size(), 1u);
    registry->Dispose();
}

TEST_F(VyrDiscoveryTest, NewAndUnchangedSourcesTellNoOneAFurtherAddressTellsEveryoneOnce)
{
    auto first = std::make_shared<Recorder>(*Registry);
    auto second = std::make_shared<Recorder>(*Registry);
    Registry->Subscribe(first);
    // The recorder is subscribed twice, yet it counts one notice per change below, so a repeat
    // subscription adds no second delivery.
    Registry->Subscribe(first);
    Registry->Subscribe(second);

    auto entry = Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, IPList{Ip("10.0.0.1"), Ip("2001:db8::1")});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->State, VyrDiscoveryEntryState::Discovered);
    EXPECT_EQ(entry->Address->Addresses()->size(), 2u);
    // A source's first report tells nobody.
    EXPECT_EQ(first->Count, 0);

    EXPECT_EQ(Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, IPList{Ip("10.0.0.1")}), entry);
    EXPECT_EQ(first->Count, 0);

    Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, IPList{Ip("10.0.0.1"), Ip("10.0.0.2")});
    EXPECT_EQ(first->Count, 1);
    EXPECT_EQ(second->Count, 1);
    // The notice carries the entry's own address object, updated in place, not a copy.
    EXPECT_EQ(first->Last, entry->Address);
    EXPECT_TRUE(first->LockWasFree);

    // Unsubscribe takes the raw pointer of the subscribed object.
    Registry->Unsubscribe(first.get());
    Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, IPList{Ip("10.0.0.3")});
    EXPECT_EQ(first->Count, 1);
    EXPECT_EQ(second->Count, 2);
}

TEST_F(VyrDiscoveryTest, ASubscriberThatFailsDoesNotKeepTheNewsFromTheOthers)
{
    struct Failing : IVyrDiscoveryNotify {
        void Notify(const std::shared_ptr<VyrAddress>&) override { throw std::runtime_error("no descriptors"); }
    };
    auto failing = std::make_shared<Failing>();
    auto recorder = std::make_shared<Recorder>(*Registry);
    // The failing subscriber comes first, so the recorder is reached only if the exception is kept
    // from ending the delivery.
    Registry->Subscribe(failing);
    Registry->Subscribe(recorder);

    Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, IPList{Ip("10.0.0.1")});
    // No exception escapes the update, and the other subscriber is still told.
    EXPECT_NO_THROW(Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, IPList{Ip("10.0.0.1"), Ip("10.0.0.2")}));
    EXPECT_EQ(recorder->Count, 1);
}

TEST_F(VyrDiscoveryTest, PortChangeTellsOnlyWithAddressesGivenAndKnown)
{
    auto recorder = std::make_shared<Recorder>(*Registry);
    Registry->Subscribe(recorder);
    auto withIp = Registry->UpdateDiscoveredEntry("REMOTE (A)", 6400, IPList{Ip("10.0.0.1")});
    auto withoutIp = Registry->UpdateDiscoveredEntry("REMOTE (B)", 6400, IPList{});

    // Without an address list, the new port is stored silently.
    Registry->UpdateDiscoveredEntry("REMOTE (A)", 6401, std::nullopt);
    EXPECT_EQ(withIp->Address->Port, 6401);
    EXPECT_EQ(recorder->Count, 0);

    // With addresses given and some already known, the port change from 6401 to 6402 is told.
    Registry->UpdateDiscoveredEntry("REMOTE (A)", 6402, IPList{Ip("10.0.0.1")});
    EXPECT_EQ(recorder->Count, 1);

    // B has no known addresses, so even with a list given the port change tells nobody.
    Registry->UpdateDiscoveredEntry("REMOTE (B)", 6402, IPList{});
    EXPECT_EQ(withoutIp->Address->Port, 6402);
    EXPECT_EQ(recorder->Count, 1);
}

TEST_F(VyrDiscoveryTest, UpdateFromTheNetworkNeverChangesALocalSourceAndAnotherPortIsLoggedAsCollision)
{
    LogCapture log;
    auto recorder = std::make_shared<Recorder>(*Registry);
    Registry->Subscribe(recorder);
    // Registering the source tells the receivers waiting for it.
    auto mine = Local("HERE", "Out 1");
    mine->AddAddress(Ip("127.0.0.1"));
    // Registering sends the one notice this test expects; the network updates below must add none.
    ASSERT_TRUE(Registry->RegisterAddress(mine));
    EXPECT_EQ(recorder->Count, 1);
    EXPECT_EQ(recorder->Last, mine);

    // Another host publishing the same full name, then the echo of our own registration.
    const struct {
        int32_t Port;
        const char* Address;
        bool Collision;
    } cases[] = {{7001, "10.0.0.9", true}, {6400, "10.0.0.1", false}};
    for (const auto& c : cases) {
        const auto entry = Registry->UpdateDiscoveredEntry("HERE (Out 1)", c.Port, IPList{Ip(c.Address)});
        EXPECT_EQ(entry->Address, mine);
        EXPECT_EQ(entry->State, VyrDiscoveryEntryState::Local);
        EXPECT_EQ(mine->Port, 6400);
        // The local source keeps its address, which AddAddress stored as an IPv4-mapped IPv6
        // address.
        EXPECT_EQ(*mine->Addresses(), IPList{Ip("::ffff:127.0.0.1")});
        // Writes the captured log out before its lines are counted.
        ASSERT_TRUE(log.Flush());
        EXPECT_EQ(log.CountLines("VyrDiscovery", "Collision: HERE (Out 1):" + std::to_string(c.Port)), c.Collision ? 1 : 0);
    }
    EXPECT_EQ(recorder->Count, 1);
    EXPECT_EQ(NamesOf(*Registry), std::vector<std::string>{"HERE (Out 1)"});
}

TEST_F(VyrDiscoveryTest, TextsThatAreNotFullNamesAddNothing)
{
    // Each text lacks a machine name, a parenthesised name, or both, so none is a full name and
    // none is added.
    for (const char* text : {"(x)", "PC Cam", "", "PC (", "(PC"}) {
        EXPECT_FALSE(Registry->UpdateDiscoveredEntry(text, 6400, IPList{Ip("10.0.0.1")})) << text;
    }
    EXPECT_TRUE(NamesOf(*Registry).empty());
}

TEST_F(VyrDiscoveryTest, RemoveDiscoveredEntryLeavesLocalSources)
{
    Registry->RegisterAddress(Local("HERE", "Out 1"));
    auto discovered = Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, std::nullopt);

    // Refuses a name held by a local source as well as a name nobody holds.
    EXPECT_FALSE(Registry->RemoveDiscoveredEntry("HERE (Out 1)"));
    EXPECT_FALSE(Registry->RemoveDiscoveredEntry("NOBODY (x)"));
    EXPECT_TRUE(Registry->RemoveDiscoveredEntry("REMOTE (Cam 1)"));
    EXPECT_TRUE(discovered->IsDisposed());
    EXPECT_EQ(NamesOf(*Registry), std::vector<std::string>{"HERE (Out 1)"});
}

TEST_F(VyrDiscoveryTest, ServerSweepDropsOnlyTheServersDiscoveredSources)
{
    Registry->RegisterAddress(Local("HERE", "Out 1"));
    // The update for a local name returns the local entry itself, so this flags the local source
    // as coming from the server. The server sweep must keep it all the same.
    Registry->UpdateDiscoveredEntry("HERE (Out 1)", 6400, std::nullopt)->FromServer = true;
    Registry->UpdateDiscoveredEntry("REMOTE (Server)", 6400, std::nullopt)->FromServer = true;
    Registry->UpdateDiscoveredEntry("REMOTE (Browsed)", 6401, std::nullopt);

    Registry->RemoveServerAddresses();
    // The list stays sorted, with HERE before REMOTE.
    EXPECT_EQ(NamesOf(*Registry), (std::vector<std::string>{"HERE (Out 1)", "REMOTE (Browsed)"}));

    // The DNS-SD service went: what its browse found goes, local and server sources stay.
    Registry->UpdateDiscoveredEntry("REMOTE (Server)", 6400, std::nullopt)->FromServer = true;
    Registry->RemoveBrowsedEntries();
    EXPECT_EQ(NamesOf(*Registry), (std::vector<std::string>{"HERE (Out 1)", "REMOTE (Server)"}));
}

struct RefusalCase {
    const char* what;
    std::string machine;
    std::string name;
    // Compared as a prefix, since a reason may go on after this text.
    std::string reason; // the start of the reason given; empty: published
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.what; }

// No address is refused, whichever call is given none.
TEST(VyrDiscoveryNoAddress, EveryCallRefusesIt)
{
    auto registry = std::make_shared<VyrDiscovery>();
    EXPECT_FALSE(registry->RegisterAddress(nullptr));
    EXPECT_FALSE(registry->DeregisterAddress(nullptr));
    // An unknown or null source reports this reason.
    EXPECT_EQ(registry->NotPublishedReason(nullptr), "not registered with DNS-SD");
    // An empty registry still returns a list, not null.
    EXPECT_TRUE(registry->GetAddresses()->empty());
    registry->Dispose();
}

class VyrDiscoveryNameRule : public ::testing::TestWithParam<RefusalCase> {};

// "HERE (cam)" is published first; then the case's source.
TEST_P(VyrDiscoveryNameRule, RefusalsNameTheSourceAndTheReason)
{
    const RefusalCase& c = GetParam();
    auto registry = std::make_shared<VyrDiscovery>();
    const auto first = Local("HERE", "cam");
    ASSERT_TRUE(registry->RegisterAddress(first));
    // Capture starts after the first registration, so only the case's own log lines are seen.
    LogCapture log;
    const auto address = std::make_shared<VyrAddress>(c.machine, c.name, 6401);
    const std::string fullName = address->ToString();

    EXPECT_EQ(registry->RegisterAddress(address), c.reason.empty());
    const std::string reason = registry->NotPublishedReason(address);
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
    EXPECT_EQ(reason.empty(), c.reason.empty()) << reason;
    ASSERT_TRUE(log.Flush());
    // A refusal is logged as its full name followed by the reason. A published source logs no such
    // line.
    const std::string line = ",[VyrDiscovery],RegisterAddress.Refused: " + fullName + ": " + c.reason;
    EXPECT_EQ(log.Text().find(line) != std::string::npos, !c.reason.empty()) << log.Text();

    // A refusal ends with its source; the source that kept the name stays.
    registry->DeregisterAddress(address);
    // Whatever the case, the first source keeps HERE (cam).
    EXPECT_EQ(registry->FindByFullName("HERE (cam)"), first);
    // Only a source with another full name is checked to have fallen back to the unregistered
    // reason.
    if (fullName != "HERE (cam)") {
        EXPECT_EQ(registry->NotPublishedReason(address), "not registered with DNS-SD");
    }
    registry->Dispose();
}

INSTANTIATE_TEST_SUITE_P(
    VyrDiscovery, VyrDiscoveryNameRule,
    testing::Values(
        RefusalCase{"upper case", "HERE", "CAM", "differs only in case from \"HERE (cam)\""},
        RefusalCase{"mixed case", "HERE", "Cam", "differs only in case from \"HERE (cam)\""},
        RefusalCase{"machine name in another case", "here", "cam", "differs only in case from \"HERE (cam)\""},
        RefusalCase{"the same name", "HERE", "cam", "another source of this program publishes that name"},
        // DNS ignores the case of ASCII letters only.
        RefusalCase{"non-ASCII letters in another case are other names", "HERE", "cam \xC3\x89", ""},
        RefusalCase{"a machine name that leaves no room", std::string(61, 'M'), "AB",
                    "the full name is 66 bytes long, DNS-SD allows 63"},
        RefusalCase{"another name", "HERE", "cam 2", ""}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(VyrDiscoveryTest, EntryLookups)
{
    Registry->RegisterAddress(Local("HERE", "Out 1", 6400));
    Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, std::nullopt);

    // The second argument selects discovered entries (true) or local ones (false) when both use
    // the port.
    EXPECT_EQ(Registry->GetEntryByPort(6400, false)->Address->ToString(), "HERE (Out 1)");
    EXPECT_EQ(Registry->GetEntryByPort(6400, true)->Address->ToString(), "REMOTE (Cam 1)");
    EXPECT_FALSE(Registry->GetEntryByPort(6401, true));
    EXPECT_EQ(Registry->FindByFullName("REMOTE (Cam 1)")->ToString(), "REMOTE (Cam 1)");
    // Full-name look-up is case-sensitive, and an empty name finds nothing.
    EXPECT_FALSE(Registry->FindByFullName("remote (Cam 1)"));
    EXPECT_FALSE(Registry->FindByFullName(""));

    auto entry = Registry->GetEntry("HERE (Out 1)");
    // An entry already listed cannot be added again.
    EXPECT_FALSE(Registry->AddEntry(entry));

    // Names alike but for case are two sources, each found by its own name.
    const auto lower = Registry->UpdateDiscoveredEntry("remote (Cam 1)", 6401, std::nullopt);
    EXPECT_EQ(Registry->GetEntry("remote (Cam 1)"), lower);
    EXPECT_NE(Registry->GetEntry("REMOTE (Cam 1)"), lower);
    // Removing the upper-case source leaves the lower-case one in place.
    EXPECT_TRUE(Registry->RemoveDiscoveredEntry("REMOTE (Cam 1)"));
    EXPECT_EQ(Registry->GetEntry("remote (Cam 1)"), lower);
    EXPECT_FALSE(Registry->GetEntry("REMOTE (Cam 1)"));
}

// A full name longer than DNS-SD allows is published and listed under its cut: every look-up by the
// whole text finds that source, and a source the network reports under it again is the same one.
TEST_F(VyrDiscoveryTest, ANameLongerThanDnsSdAllowsIsFoundByItsWholeText)
{
    std::string thirty;
    // Each character is 2 bytes in UTF-8, so 30 of them are 60 bytes. The whole name is 4 + 60 + 1
    // = 65 bytes.
    for (int i = 0; i < 30; ++i) thirty += "\u0416";
    const std::string whole = "VM (" + thirty + ")";
    // Dropping the last 2 bytes removes one whole character, giving 63 bytes, which is the most
    // DNS-SD allows.
    const std::string cut = "VM (" + thirty.substr(0, thirty.size() - 2) + ")";
    EXPECT_EQ(VyrAddress::LimitFullName(whole), cut);
    // A name already within the limit is unchanged.
    EXPECT_EQ(VyrAddress::LimitFullName(cut), cut);
    // Text without the "machine (name)" shape is left whole, even at 75 bytes.
    EXPECT_EQ(VyrAddress::LimitFullName("no parenthesis " + thirty), "no parenthesis " + thirty);

    const auto local = Local("VM", thirty.c_str());
    // The local source already reports the cut name.
    ASSERT_EQ(local->ToString(), cut);
    ASSERT_TRUE(Registry->RegisterAddress(local));
    EXPECT_EQ(Registry->FindByFullName(whole), local);
    EXPECT_EQ(Registry->FindByFullNameOrUrl(whole), local);
    // Looking up by the whole text and by the source itself reach the same entry.
    EXPECT_EQ(Registry->GetEntry(whole), Registry->GetEntry(local));

    const std::string remote = "REMOTE (" + thirty + ")";
    // "REMOTE (" plus 60 bytes plus ")" is 69 bytes, so this name is cut too.
    const auto first = Registry->UpdateDiscoveredEntry(remote, 6400, IPList{Ip("10.0.0.5")});
    ASSERT_TRUE(first);
    // A second report under the whole text updates the first entry instead of adding another.
    EXPECT_EQ(Registry->UpdateDiscoveredEntry(remote, 6400, IPList{Ip("10.0.0.6")}), first);
    EXPECT_EQ(NamesOf(*Registry).size(), 2u);
    EXPECT_TRUE(Registry->RemoveDiscoveredEntry(remote));
    EXPECT_EQ(NamesOf(*Registry), std::vector<std::string>{cut});
    EXPECT_TRUE(Registry->DeregisterAddress(local));
}

TEST_F(VyrDiscoveryTest, FindByFullNameOrUrl)
{
    Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, std::nullopt);

    // A URL builds a new address named "host (port)". The IPv4 host is stored as an IPv4-mapped
    // IPv6 address.
    auto fromUrl = Registry->FindByFullNameOrUrl("VYR://10.0.0.5:6400");
    ASSERT_TRUE(fromUrl);
    EXPECT_EQ(fromUrl->ToString(), "10.0.0.5 (6400)");
    EXPECT_EQ(fromUrl->Port, 6400);
    EXPECT_EQ(*fromUrl->Addresses(), IPList{Ip("::ffff:10.0.0.5")});
    EXPECT_FALSE(Registry->GetEntry("10.0.0.5 (6400)")); // built, not listed

    // Without a port, this URL yields nothing.
    EXPECT_FALSE(Registry->FindByFullNameOrUrl("vyr://10.0.0.5"));
    EXPECT_EQ(Registry->FindByFullNameOrUrl("REMOTE (Cam 1)"), Registry->GetEntry("REMOTE (Cam 1)")->Address);
    EXPECT_FALSE(Registry->FindByFullNameOrUrl("REMOTE (Cam 2)"));
    EXPECT_FALSE(Registry->FindByFullNameOrUrl(""));
}

TEST(VyrDiscoveryUrlTest, CreateFromUrl)
{
    // The second argument is the port used when the URL gives none.
    auto defaulted = VyrDiscovery::CreateFromUrl("vyr://127.0.0.1", 6399);
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->Port, 6399);
    EXPECT_EQ(defaulted->ToString(), "127.0.0.1 (6399)");

    auto v6 = VyrDiscovery::CreateFromUrl("vyr://[::1]:6500", 0);
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6->Addresses(), IPList{Ip("::1")});

    // A host name is resolved, giving at least one address.
    auto named = VyrDiscovery::CreateFromUrl("vyr://localhost:6401", 0);
    ASSERT_TRUE(named);
    EXPECT_FALSE(named->Addresses()->empty());

    // A scheme with a known default port needs none written.
    EXPECT_EQ(VyrDiscovery::CreateFromUrl("http://127.0.0.1", 0)->Port, 80);

    // A default of 0 with no port written yields nothing.
    EXPECT_FALSE(VyrDiscovery::CreateFromUrl("vyr://127.0.0.1", 0));
    EXPECT_FALSE(VyrDiscovery::CreateFromUrl("vyr://:6400", 0)); // no host to resolve
    EXPECT_FALSE(VyrDiscovery::CreateFromUrl("STUDIO (Cam 1)", 6400));
    // 99999 is beyond the 16-bit port range.
    EXPECT_FALSE(VyrDiscovery::CreateFromUrl("vyr://127.0.0.1:99999", 0));
    EXPECT_FALSE(VyrDiscovery::CreateFromUrl("", 6400));
}

TEST(VyrDiscoveryEntryTest, HandleMapsBackUntilReleased)
{
    auto entry = std::make_shared<VyrDiscoveryEntry>();
    EXPECT_EQ(entry->Handle(), nullptr);
    // Mapping a null handle back is a logic error, not an empty result.
    EXPECT_THROW(VyrDiscoveryEntry::FromIntPtr(nullptr), std::logic_error);

    void* handle = entry->ToIntPtr();
    EXPECT_NE(handle, nullptr);
    // Repeated calls return the same handle.
    EXPECT_EQ(entry->ToIntPtr(), handle);
    EXPECT_EQ(VyrDiscoveryEntry::FromIntPtr(handle), entry);

    entry->Dispose();
    EXPECT_EQ(entry->Handle(), nullptr);
    // After Dispose the old handle maps to nothing.
    EXPECT_EQ(VyrDiscoveryEntry::FromIntPtr(handle), nullptr);
    // Nothing but this test's pointer owns the entry any more.
    EXPECT_EQ(entry.use_count(), 1);
}

TEST_F(VyrDiscoveryTest, ReleaseReleasesEveryEntry)
{
    Registry->RegisterAddress(Local("HERE", "Out 1"));
    auto discovered = Registry->UpdateDiscoveredEntry("REMOTE (Cam 1)", 6400, std::nullopt);
    auto local = Registry->GetEntry("HERE (Out 1)");

    Registry->Dispose();

    EXPECT_TRUE(local->IsDisposed());
    EXPECT_TRUE(discovered->IsDisposed());
    // Dispose also empties the registry.
    EXPECT_FALSE(Registry->GetEntry("HERE (Out 1)"));
}

TEST(VyrDiscoveryInstanceTest, OneInstanceForAllThreads)
{
    std::shared_ptr<VyrDiscovery> seen[4];
    std::vector<std::thread> threads;
    // Four threads ask at once, and all must get the same instance.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = VyrDiscovery::GetInstance(); });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(seen[0]);
    for (const auto& instance : seen) EXPECT_EQ(instance, seen[0]);
}

TEST_F(VyrDiscoveryTest, ConcurrentUpdatesLookupsAndListsStayConsistent)
{
    auto recorder = std::make_shared<Recorder>(*Registry);
    Registry->Subscribe(recorder);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const auto names = Registry->GetAddresses();
            // Names may be removed between the listing and the look-up, so a look-up may find
            // nothing.
            for (const std::string& name : *names) Registry->FindByFullNameOrUrl(name);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                const std::string name = "REMOTE (" + std::to_string(i % 20) + ")";
                const std::string ip = "10.0." + std::to_string(w) + "." + std::to_string(i % 50 + 1);
                // The three writers share the names REMOTE (0) to REMOTE (19), cycle ports 6400 to
                // 6402, and each uses its own 10.0.w.x addresses, so notices fire from several
                // threads.
                Registry->UpdateDiscoveredEntry(name, 6400 + i % 3, IPList{Ip(ip.c_str())});
                if (i % 7 == 0) Registry->RemoveDiscoveredEntry(name);
                if (i % 11 == 0) Registry->RemoveExpiredAddresses();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    stop = true;
    reader.join();
    EXPECT_TRUE(recorder->LockWasFree);
    // Only 20 distinct names exist, so at most 20 can remain.
    EXPECT_LE(NamesOf(*Registry).size(), 20u);
}

// test-labels: threaded
// The Windows back-end over the substitute of the platform's DNS-SD calls, which completes requests
// and delivers browse results on threads of its own when a test tells it to. The back-end also
// starts the multicast DNS query sender, so on Linux this process first moves into a network
// namespace of its own that holds only a loopback interface: nothing it sends can leave the machine.
// On Windows the test stage runs every program inside such a namespace already.
#include "win32/VyrDiscoveryWin32.h"

#include "ForkedChild.h"
#include "LogCapture.h"
#include "VyrAddress.h"
#include "detail/VyrProcessExit.h"
#include "win32/DnsApiSubstitute.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using libvyrnet::VyrAddress;
using libvyrnet::VyrDiscoveryEntry;
using libvyrnet::VyrDiscoveryEntryState;
using libvyrnet::VyrProcessExit;
using libvyrnet::win32::DnsApi;
using libvyrnet::win32::DnsApiSubstitute;
using libvyrnet::win32::VyrDiscoveryWin32;
using vyrtest::LogCapture;
using State = VyrDiscoveryEntryState;
using Record = DnsApiSubstitute::Record;

namespace {

// Before main and before any thread starts, so every thread of the process is in it.
#ifdef _WIN32
const bool Isolated = true;
#else
// A failed unshare does not stop the process here; SetUp and the process-exit test assert on
// Isolated, so those cases fail instead of sending on real interfaces.
const bool Isolated = ::unshare(CLONE_NEWNET) == 0;
#endif

// The back-end's log tag; NewLines keeps only lines that carry it between ",[" and "],".
const std::string Source = "VyrDiscoveryWin32";
// The name the registry keys the source Studio("Cam 1") under. CamInstance is the instance name
// the back-end registers it as and the substitute's calls for it are found by.
const std::string Cam = "STUDIO (Cam 1)";
const std::string CamInstance = "STUDIO (Cam 1)._vyr._tcp.local";

// One substitute serves the back-end and the test alike. SetUp resets it before making each
// back-end, so a case's recorded calls begin with that back-end's browse.
DnsApiSubstitute& Api() { return DnsApiSubstitute::GetInstance(); }

// The host part is always STUDIO. The default port 6400 matches the announcements and Head used
// below.
std::shared_ptr<VyrAddress> Studio(const std::string& name, int32_t port = 6400)
{
    return std::make_shared<VyrAddress>("STUDIO", name, port);
}

// Fields in the order type, owner name, time to live, PTR target, port and address. PTR and SRV
// are owned by the service type and the instance; A and AAAA are owned by STUDIO.local with a
// fixed time to live of 120.
Record Ptr(const std::string& instance, uint32_t ttl) { return {DnsApi::TypePTR, "_vyr._tcp.local", ttl, instance, 0, std::nullopt}; }
Record Srv(const std::string& instance, uint16_t port, uint32_t ttl) { return {DnsApi::TypeSRV, instance, ttl, {}, port, std::nullopt}; }
Record A(const char* address) { return {DnsApi::TypeA, "STUDIO.local", 120, {}, 0, asio::ip::make_address(address)}; }
Record Aaaa(const char* address) { return {DnsApi::TypeAAAA, "STUDIO.local", 120, {}, 0, asio::ip::make_address(address)}; }

// The registry holds IPv4 addresses as IPv4-mapped IPv6.
asio::ip::address Mapped(const char* address)
{
    return asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::make_address_v4(address));
}

std::vector<Record> Announcement(const std::string& instance, uint16_t port, uint32_t ttl)
{
    return {Ptr(instance, ttl), Srv(instance, port, ttl), A("10.0.0.5"), Aaaa("2001:db8::5")};
}

// Each case gets a new back-end, which starts browsing when it is made. At the end the case
// disposes it and checks that the substitute got back every platform result it handed out.
class VyrDiscoveryWin32Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Isolated) << "the process could not get a network namespace of its own";
        // Reset comes before construction, so the back-end's DnsServiceBrowse is call 0, which the
        // first test checks.
        Api().Reset();
        discovery = std::make_shared<VyrDiscoveryWin32>();
        // Takes in the construction's lines, such as BeginDNSBrowse, so a case's first NewLines
        // holds only what the case itself caused.
        NewLines();
    }

    void TearDown() override
    {
        // Cases that dispose the back-end themselves get this second Dispose as well.
        if (discovery) discovery->Dispose();
        // What the platform handed to the callbacks was freed on every path.
        EXPECT_EQ(Api().UnfreedInstances(), 0);
        EXPECT_EQ(Api().UnfreedRecordLists(), 0);
    }

    // The messages of this back-end written since the last call, in order.
    std::vector<std::string> NewLines()
    {
        EXPECT_TRUE(log.Flush());
        // Keeps the part after the tag, so a line compares as a bare message such as
        // "EndDNSBrowse".
        const std::string tag = ",[" + Source + "],";
        std::vector<std::string> all;
        for (const std::string& line : log.Lines()) {
            const size_t at = line.find(tag);
            if (at != std::string::npos) all.push_back(line.substr(at + tag.size()));
        }
        // seen counts the lines already returned. The min keeps the start inside the list if the
        // list is shorter than seen, which gives an empty result.
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }

    // nullopt means no entry exists under fullName; scenarios use this to show that an entry was
    // removed.
    std::optional<State> StateOf(const std::string& fullName)
    {
        const auto entry = discovery->GetEntry(fullName);
        if (!entry) return std::nullopt;
        return entry->State;
    }

    // Registers the source and completes its registration.
    void RegisterCompleted(const std::shared_ptr<VyrAddress>& address, const std::string& instance)
    {
        ASSERT_TRUE(discovery->RegisterAddress(address));
        // Status 0 completes the pending DnsServiceRegister for the instance. The entry must then
        // be Registered, and the lines up to here are dropped.
        ASSERT_TRUE(Api().Complete("DnsServiceRegister", instance, 0));
        ASSERT_EQ(StateOf(address->ToString()), State::Registered);
        NewLines();
    }

    // Members are made before SetUp runs, so the capture already sees the back-end's construction.
    LogCapture log;
    std::shared_ptr<VyrDiscoveryWin32> discovery;
    // The number of this back-end's lines that NewLines has already returned.
    size_t seen = 0;
};

TEST_F(VyrDiscoveryWin32Test, BrowsesForTheLifeOfTheBackEnd)
{
    const auto calls = Api().Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].Function, "DnsServiceBrowse");
    EXPECT_EQ(calls[0].Name, "_vyr._tcp.local");
    // The browse is started with a cancel handle, which Dispose later uses to stop it.
    EXPECT_TRUE(calls[0].WithCancel);
    EXPECT_EQ(log.CountLines(Source, "BeginDNSBrowse.OK"), 1);

    discovery->Dispose();
    // Dispose cancels the browse. After that the substitute refuses to deliver a result (Browse
    // returns false).
    EXPECT_EQ(Api().Calls().back().Function, "DnsServiceBrowseCancel");
    EXPECT_EQ(NewLines(), std::vector<std::string>{"EndDNSBrowse"});
    EXPECT_FALSE(Api().Browse(Announcement(CamInstance, 6400, 120)));
}

TEST_F(VyrDiscoveryWin32Test, BrowseThatDidNotStartIsNotCancelled)
{
    // The fixture's back-end is disposed and its lines used up, so only the new back-end's lines
    // count below.
    discovery->Dispose();
    NewLines();
    Api().Reset();
    // A failing browse call is logged with its status, and the back-end goes on working.
    Api().BrowseStatus = 87;
    discovery = std::make_shared<VyrDiscoveryWin32>();
    EXPECT_EQ(NewLines(), std::vector<std::string>{"BeginDNSBrowse.Error: 87"});

    // Registration goes on without browsing.
    EXPECT_TRUE(discovery->RegisterAddress(Studio("Cam 1")));
    discovery->Dispose();
    // A browse that never started gets no cancel call.
    for (const auto& call : Api().Calls()) EXPECT_NE(call.Function, "DnsServiceBrowseCancel");
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"Register.Pending: STUDIO (Cam 1):6400", "EndDNSBrowse"}));
}

TEST_F(VyrDiscoveryWin32Test, RegistrationNamesTheInstanceWithoutDotsOnTheMachinesLocalHost)
{
    // The instance name drops the dots ("Cam 1.5" gives "Cam 15"). The log line and the entry name
    // keep them.
    const auto address = Studio("Cam 1.5", 6401);
    ASSERT_TRUE(discovery->RegisterAddress(address));
    const auto pending = Api().Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].Function, "DnsServiceRegister");
    EXPECT_EQ(pending[0].Name, "STUDIO (Cam 15)._vyr._tcp.local");
    EXPECT_EQ(pending[0].HostName, "STUDIO.local");
    EXPECT_EQ(pending[0].Port, 6401);
    EXPECT_TRUE(pending[0].WithCancel);
    const auto entry = discovery->GetEntry(address);
    ASSERT_NE(entry, nullptr);
    // The platform call's context is the entry's handle, the value that
    // VyrDiscoveryEntry::FromIntPtr turns back into the entry.
    EXPECT_EQ(pending[0].Context, entry->Handle());
    EXPECT_EQ(NewLines(), std::vector<std::string>{"Register.Pending: STUDIO (Cam 1.5):6401"});
}

// One step of a registration's life, and what it must lead to.
struct Step {
    // Register and Deregister call the back-end. The Complete steps finish the pending substitute
    // call for CamInstance with Status. The Status steps set what the next call of that kind
    // returns. Discover adds the source as if a browse had found it.
    enum Op { Register, Deregister, CompleteRegister, CompleteDeregister, RegisterStatus, DeRegisterStatus, Discover };
    Op What;
    // The completion status for Complete steps and the call status for the Status steps; other
    // steps ignore it.
    uint32_t Status = 0;
    // For Register and Deregister.
    bool Result = false;
    // The state Cam must have after the step; nullopt means no entry is left.
    std::optional<State> After;
    // The back-end's new log lines after the step, in order.
    std::vector<std::string> Lines;
};

struct Scenario {
    // This also becomes the test's name, after the punctuation is replaced.
    const char* Name;
    std::vector<Step> Steps;
};

// The source's name and port as the back-end writes them in its log lines.
const std::string Head = "STUDIO (Cam 1):6400";

// Under these scenarios a completion with 1223 leaves the entry as it was, while 1460 or 5 removes
// it. A call status of 87 removes the entry even though RegisterAddress or DeregisterAddress still
// returns true. A call status of 9506 lets the call proceed like 0. A repeated Register or
// Deregister in the same pending state returns false and logs nothing.
const Scenario Scenarios[] = {
    {"registration completes",
     {{Step::Register, 0, true, State::RegisterPending, {"Register.Pending: " + Head}},
      {Step::Register, 0, false, State::RegisterPending, {}},
      {Step::Deregister, 0, true, State::RegisterPendingDeregister, {}},
      {Step::Deregister, 0, false, State::RegisterPendingDeregister, {}},
      {Step::Register, 0, false, State::RegisterPending, {"Register.CancelDeRegister: " + Head}},
      {Step::CompleteRegister, 0, false, State::Registered, {"Register.Complete: " + Head}},
      {Step::Register, 0, false, State::Registered, {}}}},
    {"cancelled completion changes nothing",
     {{Step::Register, 0, true, State::RegisterPending, {"Register.Pending: " + Head}},
      {Step::CompleteRegister, 1223, false, State::RegisterPending, {}}}},
    {"deregistration queued behind the registration",
     {{Step::Register, 0, true, State::RegisterPending, {"Register.Pending: " + Head}},
      {Step::Deregister, 0, true, State::RegisterPendingDeregister, {}},
      {Step::CompleteRegister, 0, false, State::DeregisterPending,
       {"Register.DeRegister: " + Head, "DeRegister.Pending: " + Head}},
      {Step::Deregister, 0, false, State::DeregisterPending, {}},
      {Step::CompleteDeregister, 0, false, std::nullopt, {"DeRegister.Complete: " + Head}},
      {Step::Deregister, 0, false, std::nullopt, {}}}},
    {"registration again while the deregistration is pending",
     {{Step::Register, 0, true, State::RegisterPending, {"Register.Pending: " + Head}},
      {Step::CompleteRegister, 0, false, State::Registered, {"Register.Complete: " + Head}},
      {Step::Deregister, 0, true, State::DeregisterPending, {"DeRegister.Pending: " + Head}},
      {Step::Register, 0, false, State::DeregisterPendingReregister, {"Register.Restore: " + Head}},
      {Step::Register, 0, false, State::DeregisterPendingReregister, {}},
      {Step::Deregister, 0, true, State::DeregisterPending, {}},
      {Step::Register, 0, false, State::DeregisterPendingReregister, {"Register.Restore: " + Head}},
      {Step::CompleteDeregister, 0, false, State::RegisterPending,
       {"DeRegister.Complete: " + Head, "Register.Pending: " + Head}}}},
    {"failed calls and completions remove the entry",
     {{Step::RegisterStatus, 87, false, std::nullopt, {}},
      {Step::Register, 0, true, std::nullopt, {"Register.Error: " + Head + ": 87"}},
      {Step::RegisterStatus, 9506, false, std::nullopt, {}},
      {Step::Register, 0, true, State::RegisterPending, {"Register.Pending: " + Head}},
      {Step::CompleteRegister, 1460, false, std::nullopt, {"RegisterAddress.Error: " + Head + ": 1460"}},
      {Step::Register, 0, true, State::RegisterPending, {"Register.Pending: " + Head}},
      {Step::CompleteRegister, 0, false, State::Registered, {"Register.Complete: " + Head}},
      {Step::DeRegisterStatus, 87, false, State::Registered, {}},
      {Step::Deregister, 0, true, std::nullopt, {"DeRegister.Error: " + Head + ": 87"}},
      {Step::DeRegisterStatus, 9506, false, std::nullopt, {}},
      {Step::Register, 0, true, State::RegisterPending, {"Register.Pending: " + Head}},
      {Step::CompleteRegister, 0, false, State::Registered, {"Register.Complete: " + Head}},
      {Step::Deregister, 0, true, State::DeregisterPending, {"DeRegister.Pending: " + Head}},
      {Step::CompleteDeregister, 5, false, std::nullopt, {"DeRegister.Error: " + Head + ": 5"}}}},
    {"queued deregistration whose call fails",
     {{Step::Register, 0, true, State::RegisterPending, {"Register.Pending: " + Head}},
      {Step::Deregister, 0, true, State::RegisterPendingDeregister, {}},
      {Step::DeRegisterStatus, 87, false, State::RegisterPendingDeregister, {}},
      {Step::CompleteRegister, 0, false, std::nullopt, {"Register.DeRegister: " + Head, "DeRegister.Error: " + Head + ": 87"}}}},
    {"discovered source of the same name is withdrawn and replaced",
     {{Step::Discover, 0, false, State::Discovered, {}},
      {Step::Deregister, 0, false, State::Discovered, {}},
      {Step::Register, 0, true, State::RegisterPending,
       {"DeRegister.Manual: " + Head, "Register.OverrideExistingEntry: " + Head, "Register.Pending: " + Head}},
      // The manual deregistration carries no context: its completion changes nothing.
      {Step::CompleteDeregister, 0, false, State::RegisterPending, {}}}},
};

// Each scenario runs on a fixture of its own, so it starts from a new back-end.
class VyrDiscoveryWin32StateTest : public VyrDiscoveryWin32Test, public ::testing::WithParamInterface<Scenario> {};

TEST_P(VyrDiscoveryWin32StateTest, StepsLeadToTheirStates)
{
    // A single address object serves every step. The Discover step adds the same name Cam with the
    // same port.
    const auto address = Studio("Cam 1");
    int index = 0;
    for (const Step& step : GetParam().Steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (step.What) {
        case Step::Register:
            EXPECT_EQ(discovery->RegisterAddress(address), step.Result);
            break;
        case Step::Deregister:
            EXPECT_EQ(discovery->DeregisterAddress(address), step.Result);
            break;
        case Step::CompleteRegister:
            // Complete returns false when it finds no pending call of that kind, so the scenario
            // stops there instead of checking states that no longer follow.
            ASSERT_TRUE(Api().Complete("DnsServiceRegister", CamInstance, step.Status));
            break;
        case Step::CompleteDeregister:
            ASSERT_TRUE(Api().Complete("DnsServiceDeRegister", CamInstance, step.Status));
            break;
        case Step::RegisterStatus:
            Api().RegisterStatus = step.Status;
            break;
        case Step::DeRegisterStatus:
            Api().DeRegisterStatus = step.Status;
            break;
        case Step::Discover:
            // Port 6400 and no address, to match Head.
            ASSERT_NE(discovery->UpdateDiscoveredEntry(Cam, 6400, std::nullopt), nullptr);
            break;
        }
        EXPECT_EQ(StateOf(Cam), step.After);
        EXPECT_EQ(NewLines(), step.Lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Lives, VyrDiscoveryWin32StateTest, ::testing::ValuesIn(Scenarios),
                         [](const auto& info) {
                             std::string name = info.param.Name;
                             // gtest allows only letters, digits and underscores in parameter
                             // names, so every other character becomes '_'.
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

TEST_F(VyrDiscoveryWin32Test, RestoredRegistrationUsesTheRemovedEntrysAddress)
{
    // The registration is completed and then withdrawn, so its deregistration is pending when the
    // new Register arrives.
    RegisterCompleted(Studio("Cam 1", 6400), CamInstance);
    ASSERT_TRUE(discovery->DeregisterAddress(Studio("Cam 1", 6400)));
    // This restores the removed entry and not the call's port 6402, so the queued registration
    // goes out on 6400.
    EXPECT_FALSE(discovery->RegisterAddress(Studio("Cam 1", 6402)));
    ASSERT_TRUE(Api().Complete("DnsServiceDeRegister", CamInstance, 0));

    const auto pending = Api().Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].Function, "DnsServiceRegister");
    EXPECT_EQ(pending[0].Port, 6400);
    EXPECT_EQ(discovery->GetEntry(Cam)->Address->Port.load(), 6400);
}

TEST_F(VyrDiscoveryWin32Test, DeregistrationNamesTheInstanceAsThePlatformRegisteredIt)
{
    ASSERT_TRUE(discovery->RegisterAddress(Studio("Cam 1")));
    // Here the completion reports that the platform registered a different instance name, and the
    // deregistration must use that name.
    ASSERT_TRUE(Api().Complete("DnsServiceRegister", CamInstance, 0, true, "STUDIO (Cam 1) 2._vyr._tcp.local"));
    ASSERT_TRUE(discovery->DeregisterAddress(Studio("Cam 1")));

    const auto pending = Api().Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].Function, "DnsServiceDeRegister");
    EXPECT_EQ(pending[0].Name, "STUDIO (Cam 1) 2._vyr._tcp.local");
    EXPECT_EQ(pending[0].Context, discovery->GetEntry(Cam)->Handle());
}

TEST_F(VyrDiscoveryWin32Test, ReleaseCancelsPendingRegistrationsAndLeavesCompletedOnes)
{
    RegisterCompleted(Studio("Cam 2"), "STUDIO (Cam 2)._vyr._tcp.local");
    ASSERT_TRUE(discovery->RegisterAddress(Studio("Cam 1")));
    // Kept so the test can show that it no longer resolves after release.
    const auto handle = discovery->GetEntry(Cam)->Handle();
    const size_t before = Api().Calls().size();

    discovery->Dispose();
    std::vector<std::string> functions;
    const auto calls = Api().Calls();
    for (size_t i = before; i < calls.size(); ++i) functions.push_back(calls[i].Function);
    // The platform answers the cancel with a 1223 completion, whose instance is freed.
    EXPECT_EQ(functions, (std::vector<std::string>{"DnsServiceBrowseCancel", "DnsServiceRegisterCancel"}));
    EXPECT_TRUE(Api().Pending().empty());
    // After release the handle no longer maps to an entry.
    EXPECT_EQ(VyrDiscoveryEntry::FromIntPtr(handle), nullptr);
}

TEST_F(VyrDiscoveryWin32Test, BrowseResultAddsTheSourceWithItsPortAndAddresses)
{
    const auto before = VyrDiscoveryEntry::Clock::now();
    ASSERT_TRUE(Api().Browse(Announcement(CamInstance, 6400, 120)));
    ASSERT_TRUE(Api().Browse(Announcement("STUDIO (Cam 2)._vyr._tcp.local", 6401, 30)));
    const auto after = VyrDiscoveryEntry::Clock::now();

    const auto entry = discovery->GetEntry(Cam);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->State, State::Discovered);
    EXPECT_EQ(entry->Address->Port.load(), 6400);
    EXPECT_TRUE(entry->Address->HasAddress(Mapped("10.0.0.5")));
    EXPECT_TRUE(entry->Address->HasAddress(asio::ip::make_address("2001:db8::5")));
    // A time to live of 120 sets no expiry (the zero time point). The 30-second one below is
    // bounded by the clock read before and after delivery.
    EXPECT_EQ(entry->Expires, VyrDiscoveryEntry::Clock::time_point{});

    const auto shortLived = discovery->GetEntry("STUDIO (Cam 2)");
    ASSERT_NE(shortLived, nullptr);
    EXPECT_GE(shortLived->Expires, before + 30s);
    EXPECT_LE(shortLived->Expires, after + 30s);
    // Adding discovered sources writes nothing under this back-end's tag.
    EXPECT_TRUE(NewLines().empty());
}

TEST_F(VyrDiscoveryWin32Test, TimeToLiveDecidesTheExpiry)
{
    const struct {
        uint32_t Ttl;
        std::optional<std::chrono::seconds> Expiry;
    } cases[] = {{60, std::nullopt}, {59, 59s}, {5, 5s}};
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "STUDIO (T" + std::to_string(i++) + ")";
        const auto before = VyrDiscoveryEntry::Clock::now();
        // A lone SRV record is enough to add a source.
        ASSERT_TRUE(Api().Browse({Srv(name + "._vyr._tcp.local", 6400, c.Ttl)}));
        const auto after = VyrDiscoveryEntry::Clock::now();
        const auto entry = discovery->GetEntry(name);
        ASSERT_NE(entry, nullptr) << c.Ttl;
        if (!c.Expiry) {
            EXPECT_EQ(entry->Expires, VyrDiscoveryEntry::Clock::time_point{}) << c.Ttl;
            continue;
        }
        EXPECT_GE(entry->Expires, before + *c.Expiry) << c.Ttl;
        EXPECT_LE(entry->Expires, after + *c.Expiry) << c.Ttl;
    }

    // A time to live with its top bit set counts as negative: swept at the end of the same result.
    ASSERT_TRUE(Api().Browse({Srv(CamInstance, 6400, 0xFFFFFFF0u)}));
    EXPECT_EQ(discovery->GetEntry(Cam), nullptr);
    ASSERT_TRUE(log.Flush());
    // The expiry is logged under the "VyrDiscovery" tag, not under this back-end's tag. 0xFFFFFFF0
    // read as a signed 32-bit value is -16.
    EXPECT_EQ(log.CountLines("VyrDiscovery", "ExpiredAddress: " + Cam), 1);
}

TEST_F(VyrDiscoveryWin32Test, GoodbyeRemovesOnlyADiscoveredSource)
{
    ASSERT_TRUE(Api().Browse(Announcement(CamInstance, 6400, 120)));
    RegisterCompleted(Studio("Cam 2"), "STUDIO (Cam 2)._vyr._tcp.local");

    // A PTR record alone: port 0 stands only for a goodbye.
    ASSERT_TRUE(Api().Browse({Ptr(CamInstance, 120)}));
    EXPECT_NE(discovery->GetEntry(Cam), nullptr);
    // A time to live of 0 on the PTR is the goodbye, and it removes the discovered entry.
    ASSERT_TRUE(Api().Browse({Ptr(CamInstance, 0)}));
    EXPECT_EQ(discovery->GetEntry(Cam), nullptr);

    ASSERT_TRUE(Api().Browse({Ptr("STUDIO (Cam 2)._vyr._tcp.local", 0)}));
    // A goodbye for a source this process registered leaves it Registered.
    EXPECT_EQ(StateOf("STUDIO (Cam 2)"), State::Registered);
}

TEST_F(VyrDiscoveryWin32Test, ReceivedNamesAreTestedBeforeTheirEscapesAreDecoded)
{
    const struct {
        std::string Instance;
        std::optional<std::string> FullName;
    } cases[] = {
        {"STUDIO\\032(Cam\\0323)._vyr._tcp.local", "STUDIO (Cam 3)"},
        {"STUDIO\\032\\040Cam 4\\041._vyr._tcp.local", std::nullopt},
        {"._vyr._tcp.local", std::nullopt},
        {"STUDIO (Cam 5)", "STUDIO (Cam 5)"},
    };
    for (const auto& c : cases) {
        const size_t before = discovery->GetAddresses()->size();
        ASSERT_TRUE(Api().Browse({Srv(c.Instance, 6400, 120)}));
        const auto names = discovery->GetAddresses();
        if (!c.FullName) {
            EXPECT_EQ(names->size(), before) << c.Instance;
            continue;
        }
        // The name must appear exactly once among the names, not just somewhere.
        EXPECT_EQ(std::count(names->begin(), names->end(), *c.FullName), 1) << c.Instance;
    }
}

TEST_F(VyrDiscoveryWin32Test, StaleRegistrationOnALocalSourcesPortIsWithdrawn)
{
    // The dotted source name registers as "STUDIO (Cam 15)".
    RegisterCompleted(Studio("Cam 1.5", 6400), "STUDIO (Cam 15)._vyr._tcp.local");
    const size_t before = Api().Calls().size();

    // The source's own registration coming back, with or without the dots of its name.
    ASSERT_TRUE(Api().Browse(Announcement("STUDIO (Cam 1.5)._vyr._tcp.local", 6400, 30)));
    ASSERT_TRUE(Api().Browse(Announcement("STUDIO (Cam 15)._vyr._tcp.local", 6400, 120)));
    // Another machine on the same port.
    ASSERT_TRUE(Api().Browse(Announcement("OTHER (Cam 1)._vyr._tcp.local", 6400, 120)));
    EXPECT_EQ(Api().Calls().size(), before);
    // What the network says of a source this process publishes changes nothing of it.
    const auto own = discovery->GetEntry("STUDIO (Cam 1.5)");
    EXPECT_EQ(own->State, State::Registered);
    // The entry keeps the registered state, takes no addresses and gets no expiry from the
    // network.
    EXPECT_FALSE(own->Address->HasAddress(Mapped("10.0.0.5")));
    EXPECT_EQ(own->Expires, VyrDiscoveryEntry::Clock::time_point{});

    // This machine under another source name on that port.
    ASSERT_TRUE(Api().Browse(Announcement("STUDIO (Old)._vyr._tcp.local", 6400, 120)));
    const auto calls = Api().Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().Function, "DnsServiceDeRegister");
    EXPECT_EQ(calls.back().Name, "STUDIO (Old)._vyr._tcp.local");
    EXPECT_EQ(calls.back().Context, nullptr);
    EXPECT_FALSE(calls.back().WithCancel);
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"DuplicatePort: STUDIO (Old):6400", "DeRegister.Manual: STUDIO (Old):6400"}));
    // Only the registration on the network is withdrawn; the discovered entry stays.
    EXPECT_EQ(StateOf("STUDIO (Old)"), State::Discovered);
    // The substitute still accepts a completion for this contextless deregistration.
    ASSERT_TRUE(Api().Complete("DnsServiceDeRegister", "STUDIO (Old)._vyr._tcp.local", 0));
}

TEST_F(VyrDiscoveryWin32Test, RegistrationRenamedByThePlatformIsRecognisedAsOurOwn)
{
    // Another host held the name, so the platform registered ours under a name of its choosing.
    const std::string renamed = "STUDIO (Cam 1) (2)._vyr._tcp.local";
    ASSERT_TRUE(discovery->RegisterAddress(Studio("Cam 1", 6400)));
    ASSERT_TRUE(Api().Complete("DnsServiceRegister", CamInstance, 0, true, renamed));
    NewLines();
    const size_t before = Api().Calls().size();

    // The renamed instance on the source's own port causes no call and no log line, and adds no
    // second name.
    ASSERT_TRUE(Api().Browse(Announcement(renamed, 6400, 120)));
    EXPECT_EQ(Api().Calls().size(), before);
    EXPECT_TRUE(NewLines().empty());
    EXPECT_EQ(*discovery->GetAddresses(), std::vector<std::string>{Cam});

    // The source is withdrawn under the name it was registered as.
    ASSERT_TRUE(discovery->DeregisterAddress(Studio("Cam 1", 6400)));
    // The deregistration uses the name the platform chose.
    EXPECT_EQ(Api().Calls().back().Name, renamed);
    ASSERT_TRUE(Api().Complete("DnsServiceDeRegister", renamed, 0));
    EXPECT_TRUE(discovery->GetAddresses()->empty());
}

TEST_F(VyrDiscoveryWin32Test, CallbacksFromManyThreadsMeetRegistrations)
{
    // Completions and browse results arrive on threads of their own while registrations go on.
    constexpr int Sources = 20;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // Browse results for 20 peers on port 7000, delivered while the other threads run.
        for (int i = 0; i < Sources; ++i) ASSERT_TRUE(Api().Browse(Announcement("PEER (" + std::to_string(i) + ")._vyr._tcp.local", 7000, 120)));
    });
    threads.emplace_back([&] {
        for (int i = 0; i < Sources; ++i) {
            const auto address = Studio(std::to_string(i), 6400 + i);
            EXPECT_TRUE(discovery->RegisterAddress(address));
            // Each deregistration may come while its registration is still pending, so it may be
            // queued behind it.
            EXPECT_TRUE(discovery->DeregisterAddress(address));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < Sources; ++i)
            while (!Api().Complete("DnsServiceRegister", "STUDIO (" + std::to_string(i) + ")._vyr._tcp.local", 0)) std::this_thread::yield();
    });
    for (auto& thread : threads) thread.join();
    // After the joins every source has a pending deregistration, whether it was queued or issued
    // straight away. Completing them leaves only the 20 discovered peers.
    for (int i = 0; i < Sources; ++i)
        ASSERT_TRUE(Api().Complete("DnsServiceDeRegister", "STUDIO (" + std::to_string(i) + ")._vyr._tcp.local", 0)) << i;
    const auto names = discovery->GetAddresses();
    EXPECT_EQ(names->size(), static_cast<size_t>(Sources));
}

TEST(VyrDiscoveryWin32ProcessExit, ReleasesTheBackEndWhenTheProcessEnds)
{
    ASSERT_TRUE(Isolated);
    // A forked child, so that std::exit can run the process-exit subscribers without ending the
    // test program.
    const int status = vyrtest::RunInForkedChild([] {
        Api().Reset();
        auto discovery = std::make_shared<VyrDiscoveryWin32>();
        discovery->RegisterAddress(Studio("Cam 1"));
        // Told after the back-end, which subscribed first.
        VyrProcessExit::Subscribe([] {
            std::vector<std::string> functions;
            for (const auto& call : Api().Calls()) functions.push_back(call.Function);
            const std::vector<std::string> expected{"DnsServiceBrowse", "DnsServiceRegister", "DnsServiceBrowseCancel",
                                                    "DnsServiceRegisterCancel"};
            // _Exit ends the child at once with the result: 0 only if the calls ran in this order
            // and no instance is left unfreed.
            std::_Exit(functions == expected && Api().UnfreedInstances() == 0 ? 0 : 10);
        });
        // This runs the subscribers. 20 can only come back if they never ended the process.
        std::exit(20);
        // Never reached; it gives the lambda its int return type.
        return 30;
    });
    EXPECT_EQ(status, 0);
}

} // namespace

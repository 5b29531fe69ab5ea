// test-labels: netns threaded
// The Avahi back-end when one of its Avahi calls fails, against the real daemon of the private
// network namespace. This program defines the Avahi functions it makes fail: the library, linked
// statically, calls these, and they forward to Avahi's own unless a case asks for the failure.
#include "linux/VyrDiscoveryAvahi.h"

#include "ChildProcess.h"
#include "DbusTsanSuppressions.h"
#include "FreshName.h"
#include "LogCapture.h"
#include "VyrAddress.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using libvyrnet::VyrAddress;
using libvyrnet::linux::VyrDiscoveryAvahi;
using vyrtest::ChildProcess;
using vyrtest::FreshName;
using vyrtest::LogCapture;
using vyrtest::WaitUntil;

namespace {

enum class Failing {
    Nothing,
    SimplePoll,
    PollInterface,
    Browser,
    Resolver,
    ResolverThrows,
    EntryGroup,
    Commit,
};

std::atomic<Failing> failing{Failing::Nothing};

// The service names whose resolver was refused, so a case can tell its own service from the others
// that tests running beside it publish in the same namespace.
std::mutex refusedLock;
std::set<std::string> refused;

bool WasRefused(const std::string& name)
{
    std::scoped_lock lock(refusedLock);
    return refused.count(name) > 0;
}

template <typename Function>
Function* Real(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

AvahiThreadedPoll* avahi_threaded_poll_new()
{
    if (failing == Failing::SimplePoll) return nullptr;
    return Real<AvahiThreadedPoll*()>("avahi_threaded_poll_new")();
}

const AvahiPoll* avahi_threaded_poll_get(AvahiThreadedPoll* poll)
{
    if (failing == Failing::PollInterface) return nullptr;
    return Real<const AvahiPoll*(AvahiThreadedPoll*)>("avahi_threaded_poll_get")(poll);
}

AvahiServiceBrowser* avahi_service_browser_new(AvahiClient* client, AvahiIfIndex interfaceIndex, AvahiProtocol protocol,
                                               const char* type, const char* domain, AvahiLookupFlags flags,
                                               AvahiServiceBrowserCallback callback, void* userData)
{
    if (failing == Failing::Browser) return nullptr;
    return Real<decltype(avahi_service_browser_new)>("avahi_service_browser_new")(
        client, interfaceIndex, protocol, type, domain, flags, callback, userData);
}

AvahiServiceResolver* avahi_service_resolver_new(AvahiClient* client, AvahiIfIndex interfaceIndex,
                                                 AvahiProtocol protocol, const char* name, const char* type,
                                                 const char* domain, AvahiProtocol addressProtocol,
                                                 AvahiLookupFlags flags, AvahiServiceResolverCallback callback,
                                                 void* userData)
{
    if (failing == Failing::Resolver) {
        std::scoped_lock lock(refusedLock);
        refused.insert(name);
        return nullptr;
    }
    // Called by the browser callback on the event thread: this stands for any failure there.
    if (failing == Failing::ResolverThrows) throw std::runtime_error("resolver refused by the test");
    return Real<decltype(avahi_service_resolver_new)>("avahi_service_resolver_new")(
        client, interfaceIndex, protocol, name, type, domain, addressProtocol, flags, callback, userData);
}

AvahiEntryGroup* avahi_entry_group_new(AvahiClient* client, AvahiEntryGroupCallback callback, void* userData)
{
    if (failing == Failing::EntryGroup) return nullptr;
    return Real<decltype(avahi_entry_group_new)>("avahi_entry_group_new")(client, callback, userData);
}

int avahi_entry_group_commit(AvahiEntryGroup* group)
{
    if (failing == Failing::Commit) return -1;
    return Real<decltype(avahi_entry_group_commit)>("avahi_entry_group_commit")(group);
}

} // extern "C"

namespace {

constexpr auto Timeout = 15s;
const std::string Source = "VyrDiscoveryAvahi";

class VyrDiscoveryAvahiFailureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("VYR_NETNS"), nullptr) << "run through scripts/netns-run.sh"; }

    void TearDown() override
    {
        if (discovery) discovery->Dispose();
        failing = Failing::Nothing;
    }

    void Start(Failing what)
    {
        failing = what;
        discovery = std::make_shared<VyrDiscoveryAvahi>();
    }

    // Disposes the back-end and tells whether the event thread's exit was logged, and how often.
    int ExitLinesOnDispose()
    {
        discovery->Dispose();
        discovery.reset();
        EXPECT_TRUE(log.Flush());
        return log.CountLines(Source, "EventThead exiting...");
    }

    static std::shared_ptr<VyrAddress> NewAddress() { return std::make_shared<VyrAddress>("FAILTEST", FreshName("src"), 6400); }

    LogCapture log;
    std::shared_ptr<VyrDiscoveryAvahi> discovery;
};

struct NoPollCase {
    Failing what;
    const char* line;
};

class NoPoll : public VyrDiscoveryAvahiFailureTest, public ::testing::WithParamInterface<NoPollCase> {};

TEST_P(NoPoll, LeavesAvahiOutAndTheRegistryWorking)
{
    Start(GetParam().what);
    ASSERT_TRUE(log.WaitForLine(Source, GetParam().line, Timeout)) << log.Text();

    // The source is kept and says why it is not published.
    const auto local = NewAddress();
    EXPECT_TRUE(discovery->RegisterAddress(local));
    const std::string reason = "the DNS-SD client could not start";
    EXPECT_TRUE(log.WaitForLine(Source, "RegisterAddress.Failed: " + local->ToString() + ": " + reason, Timeout)) << log.Text();
    EXPECT_EQ(discovery->NotPublishedReason(local), reason);
    EXPECT_NE(discovery->UpdateDiscoveredEntry("PEER (x)", 6400, std::vector{asio::ip::make_address("10.0.0.5")}), nullptr);
    EXPECT_EQ(*discovery->GetAddresses(), (std::vector<std::string>{local->ToString(), "PEER (x)"}));

    // Construction ended at the failure: no client, browser or event thread.
    EXPECT_EQ(ExitLinesOnDispose(), 0);
    EXPECT_EQ(log.CountLines(Source, "BrowserStarted"), 0) << log.Text();
    EXPECT_EQ(log.Text().find("Failure creating client"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(VyrDiscoveryAvahiFailure, NoPoll,
                         ::testing::Values(NoPollCase{Failing::SimplePoll, "Failure creating simple poll"},
                                           NoPollCase{Failing::PollInterface, "Failure retrieving poll"}));

TEST_F(VyrDiscoveryAvahiFailureTest, NoBrowserStillRegisters)
{
    Start(Failing::Browser);
    ASSERT_TRUE(log.WaitForLine(Source, "BrowserStarted", Timeout));
    EXPECT_TRUE(log.WaitForText(",[" + Source + "],Failure creating browser: ", Timeout)) << log.Text();

    const auto local = NewAddress();
    EXPECT_TRUE(discovery->RegisterAddress(local));
    EXPECT_TRUE(log.WaitForLine(Source, "RegisterAddress.Success: " + local->ToString(), Timeout));
    EXPECT_EQ(ExitLinesOnDispose(), 1);
}

TEST_F(VyrDiscoveryAvahiFailureTest, NoResolverLeavesTheServiceOut)
{
    Start(Failing::Resolver);
    ASSERT_TRUE(log.WaitForLine(Source, "BrowserStarted", Timeout));
    const std::string fullName = "PEER (" + FreshName("unresolved") + ")";
    ChildProcess publisher({"avahi-publish-service", fullName, "_vyr._tcp", "6400"});

    ASSERT_TRUE(WaitUntil([&] { return WasRefused(fullName); })) << publisher.Output();
    EXPECT_TRUE(log.WaitForLine(Source, "Failure creating resolver", Timeout));
    EXPECT_EQ(discovery->GetEntry(fullName), nullptr);
    EXPECT_EQ(ExitLinesOnDispose(), 1);
}

TEST_F(VyrDiscoveryAvahiFailureTest, FailureInTheBrowserCallbackEndsTheEventLoop)
{
    Start(Failing::ResolverThrows);
    ASSERT_TRUE(log.WaitForLine(Source, "BrowserStarted", Timeout));
    ChildProcess publisher({"avahi-publish-service", "PEER (" + FreshName("throws") + ")", "_vyr._tcp", "6400"});

    log.WaitForText("resolver refused by the test", Timeout);
    const std::string text = log.Text();
    const auto failure = text.find(",[VyrDiscoveryAvahi.EventThread],");
    ASSERT_NE(failure, std::string::npos) << text << publisher.Output();
    EXPECT_NE(text.find("resolver refused by the test", failure), std::string::npos) << text;

    // The loop has ended on the failure, so the release has no exit of its own to report.
    EXPECT_EQ(ExitLinesOnDispose(), 0);
}

struct RegistrationCase {
    Failing what;
    const char* reason; // the start of the daemon's words
};

class RegistrationFailure : public VyrDiscoveryAvahiFailureTest,
                            public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationFailure, IsLoggedWithTheNameAndKeptAsTheReason)
{
    Start(Failing::Nothing);
    ASSERT_TRUE(log.WaitForLine(Source, "BrowserStarted", Timeout));
    const auto local = NewAddress();
    failing = GetParam().what;
    // The source stays listed, to be published when the daemon next appears.
    EXPECT_TRUE(discovery->RegisterAddress(local));
    const std::string line = ",[" + Source + "],RegisterAddress.Failed: " + local->ToString() + ": the DNS-SD service refused it: ";
    EXPECT_TRUE(log.WaitForText(line + GetParam().reason, Timeout)) << log.Text();
    EXPECT_EQ(discovery->NotPublishedReason(local).rfind("the DNS-SD service refused it: ", 0), 0u);
    EXPECT_TRUE(discovery->DeregisterAddress(local));

    // Nothing of the failed attempt stays behind: the same source registers once the call succeeds.
    failing = Failing::Nothing;
    EXPECT_TRUE(discovery->RegisterAddress(local));
    EXPECT_TRUE(log.WaitForLine(Source, "RegisterAddress.Success: " + local->ToString(), Timeout));
    EXPECT_EQ(discovery->NotPublishedReason(local), "");
}

INSTANTIATE_TEST_SUITE_P(VyrDiscoveryAvahiFailure, RegistrationFailure,
                         ::testing::Values(RegistrationCase{Failing::EntryGroup, ""},
                                           RegistrationCase{Failing::Commit, "Operation failed"}));

} // namespace

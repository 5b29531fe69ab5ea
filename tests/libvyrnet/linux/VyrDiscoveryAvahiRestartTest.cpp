// test-labels: netns threaded serial
// The Avahi back-end while the namespace's daemon stops and starts again, as a package upgrade
// does, and when there is none yet at start. Serial: every other client loses the daemon too.
#include "linux/VyrDiscoveryAvahi.h"

#include "AvahiBrowse.h"
#include "ChildProcess.h"
#include "DbusTsanSuppressions.h"
#include "FreshName.h"
#include "LogCapture.h"
#include "NamespaceDaemon.h"
#include "VyrAddress.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

using namespace std::chrono_literals;
using libvyrnet::VyrAddress;
using libvyrnet::linux::VyrDiscoveryAvahi;
using vyrtest::AvahiBrowse;
using vyrtest::ChildProcess;
using vyrtest::FreshName;
using vyrtest::LogCapture;
using vyrtest::NamespaceDaemon;
using vyrtest::WaitUntil;

namespace {

const std::string Source = "VyrDiscoveryAvahi";
// The prefix of the reason NotPublishedReason gives while no daemon is reachable; the same words
// follow "NoDaemon: " in the log.
const std::string NoDaemon = "no DNS-SD service is running: start avahi-daemon";

// Asks a separate browsing client, so this tells what the network sees rather than what the
// back-end's registry holds.
bool Browsed(const std::string& fullName)
{
    const auto names = AvahiBrowse::Names("_vyr._tcp", 5s);
    return std::find(names.begin(), names.end(), fullName) != names.end();
}

// Checks the back-end's own registry; requiring exactly one match also fails on a name listed
// twice.
bool Listed(VyrDiscoveryAvahi& discovery, const std::string& fullName)
{
    const auto names = discovery.GetAddresses();
    return std::count(names->begin(), names->end(), fullName) == 1;
}

bool Waiting(VyrDiscoveryAvahi& discovery, const std::shared_ptr<VyrAddress>& address)
{
    // rfind at position 0 is a prefix test: the reason may carry more words after NoDaemon.
    return discovery.NotPublishedReason(address).rfind(NoDaemon, 0) == 0;
}

std::shared_ptr<VyrAddress> NewAddress(const std::string& what)
{
    return std::make_shared<VyrAddress>("RESTART", FreshName(what), 6400);
}

TEST(VyrDiscoveryAvahiRestart, OwnSourcesReturnAndFoundOnesGoAndComeWithTheDaemon)
{
    // Stop and Start below act on the namespace's single daemon, which is why this file runs
    // serially.
    NamespaceDaemon daemon;
    LogCapture log;
    auto discovery = std::make_shared<VyrDiscoveryAvahi>();
    const auto before = NewAddress("before");
    ASSERT_TRUE(discovery->RegisterAddress(before));
    // The source must be on the network before the daemon stops, so that seeing it again later
    // proves it was published again.
    ASSERT_TRUE(WaitUntil([&] { return Browsed(before->ToString()); }));
    const std::string peer = "PEER (" + FreshName("peer") + ")";
    {
        // The publisher lives only inside this block, so it is gone before the daemon returns and
        // does not come back with it.
        ChildProcess publisher({"avahi-publish-service", peer, "_vyr._tcp", "6410"});
        ASSERT_TRUE(WaitUntil([&] { return Listed(*discovery, peer); })) << publisher.Output();

        ASSERT_TRUE(daemon.Stop());
        // What the browse found goes with the daemon; own sources stay, saying why they are not out.
        EXPECT_TRUE(WaitUntil([&] { return !Listed(*discovery, peer); }, 5s));
        EXPECT_TRUE(WaitUntil([&] { return Waiting(*discovery, before); }, 5s)) << discovery->NotPublishedReason(before);
        EXPECT_TRUE(Listed(*discovery, before->ToString()));
        EXPECT_TRUE(log.WaitForText(",[" + Source + "],NoDaemon: " + NoDaemon, 5s)) << log.Text();
    }

    // Registered while there is no daemon: waits for it.
    const auto during = NewAddress("during");
    // RegisterAddress still returns true with no daemon: the source is kept and listed, and its
    // reason is set at once.
    ASSERT_TRUE(discovery->RegisterAddress(during));
    EXPECT_TRUE(Waiting(*discovery, during));

    // The delay from daemon start to both sources being browsable is printed for information; only
    // the 15 s limit is asserted.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.Start());
    EXPECT_TRUE(WaitUntil([&] { return Browsed(before->ToString()) && Browsed(during->ToString()); }, 15s));
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "own sources back on the network " << back.count() << " ms after the daemon was started\n";
    // Once published, each source's reason is empty again.
    EXPECT_EQ(discovery->NotPublishedReason(before), "");
    EXPECT_EQ(discovery->NotPublishedReason(during), "");

    // Browsing again: a source published after the restart is found.
    const std::string later = "PEER (" + FreshName("later") + ")";
    ChildProcess publisher({"avahi-publish-service", later, "_vyr._tcp", "6411"});
    EXPECT_TRUE(WaitUntil([&] { return Listed(*discovery, later); })) << publisher.Output();

    // There is no fixture here, so the back-end is released by hand.
    discovery->Dispose();
}

TEST(VyrDiscoveryAvahiRestart, NoDaemonAtStartThenOneStarts)
{
    NamespaceDaemon daemon;
    // The daemon is stopped before the back-end is constructed, so construction itself finds no
    // daemon.
    ASSERT_TRUE(daemon.Stop());
    LogCapture log;
    auto discovery = std::make_shared<VyrDiscoveryAvahi>();
    const auto address = NewAddress("first");
    ASSERT_TRUE(discovery->RegisterAddress(address));
    EXPECT_TRUE(Waiting(*discovery, address)) << discovery->NotPublishedReason(address);
    EXPECT_TRUE(log.WaitForText(",[" + Source + "],NoDaemon: " + NoDaemon, 5s)) << log.Text();

    ASSERT_TRUE(daemon.Start());
    EXPECT_TRUE(WaitUntil([&] { return Browsed(address->ToString()); }));
    EXPECT_EQ(discovery->NotPublishedReason(address), "");
    ASSERT_TRUE(log.Flush());
    // A missing daemon at start is logged only as NoDaemon, so no line containing "Failure" may
    // appear.
    EXPECT_EQ(log.Text().find("Failure"), std::string::npos) << log.Text();
    discovery->Dispose();
}

} // namespace

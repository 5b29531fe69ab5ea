// test-labels: threaded
// Host names are looked up on a thread of their own: a name server that never answers holds up no
// pool thread and no lock, so sources named by address, and redirects between them, work meanwhile.
#include "ForkedChild.h"
#include "TestSenders.h"
#include "ThreadCount.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "WaitUntil.h"
#include "detail/VyrHostLookup.h"
#include "detail/VyrRedirectMonitors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace libvyrnet;
using namespace std::chrono_literals;

namespace {

using vyrtest::WaitUntil;

// In the calling process's own mount namespace, the name service asks a loopback port where a
// socket takes the queries and never answers, each for the given seconds. The socket is returned.
int SilentNameServer(int seconds = 30)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ADD_FAILURE() << "no mount namespace of its own";
        return -1;
    }
    const std::string path = "/tmp/vyr-silent-resolv-" + std::to_string(::getpid());
    std::ofstream(path) << "nameserver 127.0.0.1\noptions timeout:" << seconds << " attempts:1\n";
    const bool bound = ::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    std::remove(path.c_str());
    if (!bound) {
        ADD_FAILURE() << "resolv.conf not replaced";
        return -1;
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return socket;
}

std::string UrlOf(const VyrSend& sender) { return "vyr://127.0.0.1:" + std::to_string(vyrtest::PortOf(sender)); }

std::shared_ptr<VyrReceive> Receiver(const std::string& address)
{
    return VyrReceive::Create(address, VyrFrameType::Video | VyrFrameType::Metadata, VyrPreferredVideoFormat{},
                              VyrReceiveFlags::None);
}

} // namespace

TEST(VyrHostLookup, LookupsOfOneHostAreSharedAndAnsweredOnThePool)
{
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    for (int i = 0; i < 3; ++i) {
        VyrHostLookup::Start("localhost", [&](const VyrHostLookup::Answer& answer) {
            if (!answer.Failure.empty() || answer.Addresses.empty()) ++failed;
            ++answered;
        });
    }
    // No name to look up: a failure, asked of no name server.
    VyrHostLookup::Start("", [&](const VyrHostLookup::Answer& answer) {
        if (!answer.Failure.empty() && answer.Addresses.empty()) ++answered;
    });
    EXPECT_TRUE(WaitUntil([&] { return answered == 4; }));
    EXPECT_EQ(failed, 0);
}

TEST(VyrHostLookup, ASilentNameServerLeavesSwitchingBetweenAddressesAsItWas)
{
    const int status = vyrtest::RunInPrivateNetwork([] {
        // Before any thread starts: the mount namespace is the process's own.
        const int silent = SilentNameServer();
        ASSERT_GE(silent, 0);
        std::vector<std::shared_ptr<VyrReceive>> waiting;
        for (int i = 0; i < 16; ++i) waiting.push_back(Receiver("vyr://silent" + std::to_string(i) + ".example:5960"));
        const auto lease = VyrRedirectMonitors::Watch("vyr://silent.example:5961",
                                                      [](VyrReceive&, const VyrRedirectChangedEventArgs&) {});

        auto a = VyrSend::Create("Lookup A", VyrQuality::Default);
        auto b = VyrSend::Create("Lookup B", VyrQuality::Default);
        std::vector<std::shared_ptr<VyrReceive>> local;
        for (int i = 0; i < 4; ++i) local.push_back(Receiver(UrlOf(*a)));
        ASSERT_TRUE(WaitUntil([&] { return vyrtest::SubscribedConnections(*a, 3) == 4; }));
        auto redirect = std::make_shared<VyrRedirect>(a);
        a->Redirect = redirect;
        redirect->SetRedirect(UrlOf(*b));
        EXPECT_TRUE(WaitUntil([&] { return vyrtest::SubscribedConnections(*b, 3) == 4; }));
        redirect->SetRedirect(std::nullopt);
        EXPECT_TRUE(WaitUntil([&] { return vyrtest::SubscribedConnections(*a, 3) == 4; }));

        // The look-ups were asked for, and are still unanswered.
        char query[512];
        EXPECT_GT(::recv(silent, query, sizeof query, MSG_DONTWAIT), 0);
        for (const auto& receiver : waiting) EXPECT_FALSE(receiver->IsConnected());
        a->Redirect = nullptr;
        redirect->Dispose();
        for (const auto& receiver : local) receiver->Dispose();
        for (const auto& receiver : waiting) receiver->Dispose();
        a->Dispose();
        b->Dispose();
    });
    EXPECT_EQ(status, 0);
}

// Receivers of a host the hosts file answers connect while receivers of other hosts wait for the
// silent name server, however many of them; the look-ups' threads stay bounded all the same, and the
// end lets go of those that wait.
TEST(VyrHostLookup, ASilentNameServerHoldsUpNoLookUpOfAnotherHost)
{
    const int status = vyrtest::RunInPrivateNetwork([] {
        const int silent = SilentNameServer();
        ASSERT_GE(silent, 0);
        auto sender = VyrSend::Create("Lookup Localhost", VyrQuality::Default);
        const std::string url = "vyr://localhost:" + std::to_string(vyrtest::PortOf(*sender));
        for (const int count : {4, 16}) {
            std::vector<std::shared_ptr<VyrReceive>> waiting;
            for (int i = 0; i < count; ++i) {
                const std::string host = "silent" + std::to_string(count) + "-" + std::to_string(i) + ".example";
                waiting.push_back(Receiver("vyr://" + host + ":5960"));
            }
            const auto receiver = Receiver(url);
            // Each silent look-up takes 30 s: one at a time, the receiver would wait 120 s and more.
            EXPECT_TRUE(WaitUntil([&] { return vyrtest::SubscribedConnections(*sender, 3) == 1; }, 5s))
                << "beside " << count << " silent names";
            receiver->Dispose();
            for (const auto& other : waiting) other->Dispose();
            ASSERT_TRUE(WaitUntil([&] { return vyrtest::SubscribedConnections(*sender, 0) == 0; }));
        }

        const std::size_t threads = vyrtest::ThreadCount();
        for (std::size_t i = 0; i < 2 * VyrHostLookup::MaxThreads; ++i)
            VyrHostLookup::Start("flood" + std::to_string(i) + ".example", [](const VyrHostLookup::Answer&) {});
        EXPECT_LE(vyrtest::ThreadCount(), threads + VyrHostLookup::MaxThreads);
        const auto ending = std::chrono::steady_clock::now();
        VyrHostLookup::End();
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 5s);
        sender->Dispose();
    });
    EXPECT_EQ(status, 0);
}

TEST(VyrHostLookup, ARedirectDuringALookUpIsFollowedOnceItAnswers)
{
    const int status = vyrtest::RunInPrivateNetwork([] {
        const int silent = SilentNameServer(1);
        ASSERT_GE(silent, 0);
        auto a = VyrSend::Create("Lookup A", VyrQuality::Default);
        auto b = VyrSend::Create("Lookup B", VyrQuality::Default);
        const auto receiver = Receiver(UrlOf(*a));
        ASSERT_TRUE(WaitUntil([&] { return vyrtest::SubscribedConnections(*a, 3) == 1; }));
        auto redirect = std::make_shared<VyrRedirect>(a);
        a->Redirect = redirect;
        // The first target waits for the silent name server; the second, named by a host name too,
        // is asked for while that look-up is still out.
        redirect->SetRedirect("vyr://silent.example:5962");
        ASSERT_TRUE(WaitUntil([&] { return receiver->GetRedirectedAddress() == "vyr://silent.example:5962"; }));
        const std::string target = "vyr://localhost:" + std::to_string(vyrtest::PortOf(*b));
        redirect->SetRedirect(target);
        ASSERT_TRUE(WaitUntil([&] { return receiver->GetRedirectedAddress() == target; }));
        EXPECT_TRUE(WaitUntil([&] { return vyrtest::SubscribedConnections(*b, 3) == 1; }, 10s));
        a->Redirect = nullptr;
        redirect->Dispose();
        receiver->Dispose();
        a->Dispose();
        b->Dispose();
    });
    EXPECT_EQ(status, 0);
}

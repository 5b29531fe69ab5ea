// test-labels: netns
// The private network namespace that scripts/netns-run.sh builds: a daemon that answers, and a
// service published by one client seen resolved by another.
#include "AvahiBrowse.h"
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;
using vyrtest::AvahiBrowse;
using vyrtest::ChildProcess;

namespace {

// Stops at once unless VYR_NETNS is set, so the link checks below never run against the host's own
// interfaces.
TEST(NetnsEnvironment, RunsInsideThePrivateNamespace)
{
    ASSERT_NE(std::getenv("VYR_NETNS"), nullptr) << "run through scripts/netns-run.sh";
    // "ip -o link" prints one line per link, so a plain substring search over the whole listing
    // tells whether a link exists; the listing is printed on failure.
    const std::string links = ChildProcess::Run({"ip", "-o", "link"}, 5s);
    EXPECT_EQ(links.find("eth0"), std::string::npos) << links;
    EXPECT_NE(links.find("vnet0"), std::string::npos) << links;
}

TEST(NetnsEnvironment, PublishedServiceIsResolvedByTheBrowser)
{
    // The process id keeps the name apart from services that other runs publish in the same
    // namespace.
    const std::string name = "NETNS-" + std::to_string(getpid()) + " (check)";
    ChildProcess publisher({"avahi-publish-service", name, "_vyr._tcp", "6400"});
    // avahi-publish-service prints this line once the daemon has taken the service; browsing
    // before it could miss the service.
    ASSERT_TRUE(publisher.WaitForLine("Established under name", 10s)) << publisher.Output();

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<AvahiBrowse::Service> found;
    // Each Resolved call may take up to 5 s, so the 10 s deadline allows about two rounds; the
    // loop ends as soon as the name is seen.
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& s : AvahiBrowse::Resolved("_vyr._tcp", 5s)) {
            if (s.name == name) {
                found.push_back(s);
            }
        }
    }
    ASSERT_FALSE(found.empty());
    // The name may be resolved more than once, so every match has to carry port 6400.
    EXPECT_TRUE(std::all_of(found.begin(), found.end(), [](const auto& s) { return s.port == 6400; }));
}

} // namespace

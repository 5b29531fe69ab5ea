// test-labels: threaded
// A program this process starts inherits none of the library's sockets and files: a child that
// kept a connection or a listener open would hold it after this process closed it.
#include "LogCapture.h"
#include "TemporaryFolder.h"
#include "TestSenders.h"
#include "VyrLogging.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "VyrSettings.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

using namespace libvyrnet;

#ifndef _WIN32
namespace {

constexpr int32_t VideoBits = 1 | 2;
constexpr int32_t AudioBits = 4;

std::string UrlOf(const VyrSend& sender) { return "vyr://127.0.0.1:" + std::to_string(vyrtest::PortOf(sender)); }

bool Following(const VyrSend& sender)
{
    return vyrtest::WaitUntil([&] {
        return vyrtest::SubscribedConnections(sender, VideoBits) == 1 && vyrtest::SubscribedConnections(sender, AudioBits) == 1;
    });
}

// The descriptors open in this process.
std::set<int> OwnDescriptors()
{
    std::set<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) numbers.insert(std::stoi(entry.path().filename().string()));
    return numbers;
}

// The descriptors a shell started from here holds, by number, each with what it names.
std::map<int, std::string> DescriptorsOfAChild()
{
    // The shell lists its own descriptors (the glob's folder is closed before the loop runs);
    // "true" keeps it from replacing itself with the loop's last command.
    std::FILE* listing = ::popen("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done; true", "r");
    std::map<int, std::string> named;
    if (!listing) return named;
    char line[512];
    while (std::fgets(line, sizeof line, listing)) {
        const std::string text(line, std::strcspn(line, "\n"));
        const size_t space = text.find(' ');
        if (space != std::string::npos) named[std::stoi(text.substr(0, space))] = text.substr(space + 1);
    }
    ::pclose(listing);
    return named;
}

} // namespace

TEST(VyrNoInherit, AProgramThisProcessStartsInheritsNoneOfTheLibrarysSocketsOrFiles)
{
    const std::set<int> given = OwnDescriptors();
    vyrtest::LogCapture log;
    const std::filesystem::path folder = vyrtest::MakeTemporaryFolder("noinherit");
    {
        VyrSettings settings((folder / "settings.xml").string());
        settings.SetString("Key", "value");
        settings.Save();
        VyrSettings again((folder / "settings.xml").string());
        EXPECT_EQ(again.GetString("Key", ""), "value");
    }
    vyrtest::TestSenders senders;
    const auto source = senders.Make();
    const auto target = senders.Make();
    const auto receiver = VyrReceive::Create(UrlOf(*source), VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata,
                                             VyrPreferredVideoFormat{}, VyrReceiveFlags::None);
    ASSERT_TRUE(Following(*source));
    // Redirected: the side channel's monitor holds a connection of its own to the source.
    vyrtest::RedirectOf(source)->SetRedirect(UrlOf(*target));
    ASSERT_TRUE(Following(*target));
    VyrLogging::Write("written while a child starts", "VyrNoInheritTest");
    ASSERT_TRUE(log.Flush());

    // Beyond standard input, output and error the child may hold only what this process was
    // given by whoever started it, and never a socket.
    std::string held;
    for (const auto& [number, name] : DescriptorsOfAChild())
        if (number > 2 && (!given.count(number) || name.rfind("socket:", 0) == 0)) held += std::to_string(number) + " " + name + "\n";
    EXPECT_EQ(held, "");
    receiver->Dispose();
    std::filesystem::remove_all(folder);
}
#endif

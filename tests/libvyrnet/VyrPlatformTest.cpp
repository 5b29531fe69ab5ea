// test-labels: threaded
#include "VyrPlatform.h"

#include "ForkedChild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifdef _WIN32
#include "win32/Win32Platform.h"
using ThisSystemsPlatform = libvyrnet::win32::Win32Platform;
constexpr auto ThisSystemsKind = libvyrnet::VyrPlatformKind::Windows;
#else
#include "linux/LinuxPlatform.h"
using ThisSystemsPlatform = libvyrnet::linux::LinuxPlatform;
constexpr auto ThisSystemsKind = libvyrnet::VyrPlatformKind::Linux;
#endif

using namespace libvyrnet;

// ThisSystemsKind is the kind Kind() must report on this build.
TEST(VyrPlatformTest, KindIsDetectedOnceAsThisSystem)
{
    EXPECT_EQ(VyrPlatform::Kind(), ThisSystemsKind);
    // Pins the number behind each kind, from Unknown 0 to iOS 4.
    EXPECT_EQ(static_cast<int32_t>(VyrPlatformKind::Unknown), 0);
    EXPECT_EQ(static_cast<int32_t>(VyrPlatformKind::Windows), 1);
    EXPECT_EQ(static_cast<int32_t>(VyrPlatformKind::MacOS), 2);
    EXPECT_EQ(static_cast<int32_t>(VyrPlatformKind::Linux), 3);
    EXPECT_EQ(static_cast<int32_t>(VyrPlatformKind::iOS), 4);
}

TEST(VyrPlatformTest, DetectKindTestsTheAppContainerBeforeTheTerminal)
{
    const struct {
        const char* Documents;
        bool TerminalApp;
        VyrPlatformKind Expected;
    } cases[] = {
        {"/home/user", false, VyrPlatformKind::Linux},
        {"", false, VyrPlatformKind::Linux},
        {"/Users/user/Documents", true, VyrPlatformKind::MacOS},
        {"/var/mobile/Containers/Data/Application/5A1B/Documents", false, VyrPlatformKind::iOS},
        {"/var/mobile/Containers/Data/Application/5A1B/Documents", true, VyrPlatformKind::iOS},
        {"/var/mobile/containers/data/application/5A1B/Documents", false, VyrPlatformKind::Linux},
        {"/Containers/Data/Application", true, VyrPlatformKind::MacOS},
    };
    // The iOS container path wins even when TerminalApp is true. The match is case-sensitive, so a
    // lowercase path gives Linux, and the folders without /var/mobile give MacOS with the terminal
    // flag.
    for (const auto& c : cases)
        EXPECT_EQ(VyrPlatform::DetectKind(c.Documents, c.TerminalApp), c.Expected) << c.Documents;
}

TEST(VyrPlatformTest, GetInstanceGivesOnePlatformOfThisSystemToConcurrentCallers)
{
    // Run in a forked child, so the two threads below make the first GetInstance calls of that
    // process.
    const int status = vyrtest::RunInForkedChild([] {
        // The callers spin until both have arrived: mingw-w64's std::latch can miss its wake-up.
        std::atomic<int> arrived = 0;
        VyrPlatform* seen[2] = {};
        std::thread callers[2];
        for (int i = 0; i < 2; ++i) {
            callers[i] = std::thread([&, i] {
                ++arrived;
                while (arrived < 2)
                    std::this_thread::yield();
                // Both threads reach this call only after both have arrived, so the two calls
                // overlap as closely as threads allow.
                seen[i] = &VyrPlatform::GetInstance();
            });
        }
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(seen[0], &VyrPlatform::GetInstance());
        // The shared instance must be this system's concrete platform class.
        EXPECT_NE(dynamic_cast<ThisSystemsPlatform*>(seen[0]), nullptr);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// test-labels: threaded
#include "VyrAddress.h"
#include "VyrDiscovery.h"
#include "VyrLibrary.h"
#include "VyrLibraryEnded.h"
#include "VyrLogging.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrSend.h"
#include "detail/VyrThreadPool.h"

#include "TemporaryFolder.h"
#include "ThreadCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace libvyrnet;
namespace fs = std::filesystem;

namespace {

// A name of this run's own, so that runs side by side keep apart.
std::string Unique() { return std::to_string(std::random_device{}()); }

std::string LastLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
}

// The library's end is once per process, so each case runs in a fresh one (the test program's
// main makes no library there). Exit codes name the check that failed.
void InFreshProcess(void (*body)())
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// The log lives in a folder the parent made and removes: on Windows the file stays open, and so
// cannot be removed, until this process has ended.
[[noreturn]] void EndTheLibraryInThisProcess(const fs::path& log)
{
    const std::size_t before = vyrtest::ThreadCount();
    VyrLogging::SetFilename(log.string());
    std::atomic<int> ran{0};
    {
        VyrLibrary library;
        // Work in hand at the end is finished before the pool stops.
        for (int i = 0; i < 100; ++i)
            VyrThreadPool::Post([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            });
        VyrLogging::Write("the last line", "VyrLibraryTest");
    }
    if (ran != 100) std::_Exit(2);
    if (LastLine(log).find(",[VyrLibraryTest],the last line") == std::string::npos) std::_Exit(3);
    // The pool's threads and the log's writer are joined.
    if (!vyrtest::ThreadCountReturnsTo(before)) std::_Exit(4);
    // Work and lines that come later are refused.
    VyrThreadPool::Post([&ran] { ++ran; });
    VyrLogging::Write("too late", "VyrLibraryTest");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ran != 100) std::_Exit(5);
    if (LastLine(log).find("too late") != std::string::npos) std::_Exit(6);
    std::_Exit(0);
}

// Every entry point that would start something refuses after the end; what was made before is
// still released quietly. Exit code 10 + the index of a case that did not throw VyrLibraryEnded,
// 30 when a release threw.
[[noreturn]] void UseTheLibraryAfterItsEnd()
{
    std::optional<VyrLibrary> library(std::in_place);
    const std::shared_ptr<VyrSend> sender = VyrSend::Create("Library end " + Unique(), VyrQuality::Default);
    auto redirect = std::make_shared<VyrRedirect>(sender);
    sender->Redirect.Store(redirect);
    const std::shared_ptr<VyrDiscovery> registry = VyrDiscovery::GetInstance();
    library.reset();

    const std::vector<std::function<void()>> refused = {
        [] { VyrSend::Create("Too late", VyrQuality::Default); },
        [] { VyrReceive::Create("vyr://127.0.0.1:6400", VyrFrameType::Metadata, {}, VyrReceiveFlags::None); },
        [&] { std::make_shared<VyrRedirect>(sender); },
        [&] { redirect->SetRedirect("ELSEWHERE (target)"); },
        [] { VyrDiscovery::GetInstance(); },
        [&] { registry->RegisterAddress(std::make_shared<VyrAddress>("Too late", 6400)); },
        [] { VyrLibrary again; },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        try {
            refused[i]();
        } catch (const VyrLibraryEnded&) {
            continue;
        }
        std::_Exit(10 + static_cast<int>(i));
    }
    try {
        sender->Dispose();
    } catch (...) {
        std::_Exit(30);
    }
    std::_Exit(0);
}

// Exit code 2 when the second library was not refused, 3 when the first did not end well after.
[[noreturn]] void MakeASecondLibraryWhileTheFirstLives()
{
    std::optional<VyrLibrary> first(std::in_place);
    try {
        VyrLibrary second;
        std::_Exit(2);
    } catch (const VyrLibraryEnded&) {
        std::_Exit(2);
    } catch (const std::logic_error&) {
    }
    // The refused one ended nothing: the first still serves.
    const std::shared_ptr<VyrSend> sender = VyrSend::Create("Second library " + Unique(), VyrQuality::Default);
    sender->Dispose();
    first.reset();
    std::_Exit(0);
}

} // namespace

TEST(VyrLibrary, ItsEndFinishesTheWorkInHandWritesTheLogAndLeavesNoThread)
{
    // The same folder in the child that runs this test again on Windows.
    const fs::path folder = vyrtest::MakeTemporaryFolder("vyr-library-end");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndTheLibraryInThisProcess(folder / "end.log"), ::testing::ExitedWithCode(0), "");
    fs::remove_all(folder);
}

TEST(VyrLibrary, AfterItsEndEveryEntryPointThrowsAndReleasesStillWork)
{
    InFreshProcess(UseTheLibraryAfterItsEnd);
}

TEST(VyrLibrary, ASecondOneWhileTheFirstLivesIsRefused)
{
    InFreshProcess(MakeASecondLibraryWhileTheFirstLives);
}

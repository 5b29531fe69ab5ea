// test-labels: threaded
#include "VyrLibrary.h"
#include "VyrLogging.h"
#include "detail/VyrThreadPool.h"

#include "TemporaryFolder.h"
#include "ThreadCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace libvyrnet;
namespace fs = std::filesystem;

namespace {

std::string LastLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
}

// The library's end is once per process, so it runs in a fresh one. Exit codes name the check
// that failed.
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

} // namespace

TEST(VyrLibrary, ItsEndFinishesTheWorkInHandWritesTheLogAndLeavesNoThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same folder in the child that runs this test again on Windows.
    const fs::path folder = vyrtest::MakeTemporaryFolder("vyr-library-end");
    EXPECT_EXIT(EndTheLibraryInThisProcess(folder / "end.log"), ::testing::ExitedWithCode(0), "");
    fs::remove_all(folder);
}

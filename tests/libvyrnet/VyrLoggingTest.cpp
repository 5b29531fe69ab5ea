// test-labels: threaded
#include "VyrLibrary.h"
#include "VyrLogging.h"
#include "VyrPlatform.h"

#include "Environment.h"
#include "ForkedChild.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/file.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using libvyrnet::VyrLogging;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// A Windows process takes its culture from the user's settings, not from LANG: there the stamp of
// the "C" runs is that culture's (VyrCultureTest checks its forms where LANG chooses them).
const std::string InvariantStamp = R"([^,]+)";
#else
// Two-digit month and day, a four-digit year and 24-hour time, as the C culture stamps them.
const std::string InvariantStamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)";
#endif
// en_US drops the leading zeros of month, day and hour and ends with AM or PM, for example
// 8/28/2025 3:04:05 PM.
const std::string EnUsStamp = R"(\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d\d:\d\d (?:AM|PM))";

// Reads text lines without their newline. A file that does not exist gives an empty list, because
// the first getline already fails.
std::vector<std::string> ReadLines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The writer thread appends in the background: wait until the file holds at least count lines.
std::vector<std::string> WaitForLines(const fs::path& file, std::size_t count)
{
    // Polls every 5 ms for up to 20 s. On timeout it returns the last, shorter read, so the
    // caller's size assertion shows how many lines did arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
        lines = ReadLines(file);
        if (lines.size() >= count)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lines;
}

// Reads the whole file in binary mode, so the printed bytes can be searched for substrings
// unchanged.
std::string ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Searches the thread names of this process under /proc for one named VyrLogging. It needs Linux's
// /proc, so only a test that skips elsewhere uses it.
bool WriterThreadRuns()
{
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "VyrLogging")
            return true;
    }
    return false;
}

void ExpectLine(const std::string& line, const std::string& stamp, const std::string& rest)
{
    // The stamp stays a regex, while brackets, parentheses and dots in rest are backslash-escaped
    // so they match literally. For example, ,[Test],hello becomes ,\[Test\],hello, and the whole
    // line must match.
    EXPECT_TRUE(std::regex_match(line, std::regex(stamp + std::regex_replace(rest, std::regex(R"([\[\]().])"), R"(\$&)"))))
        << line;
}

class VyrLoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each case gets a fresh temporary folder; the children put their storage and chosen log
        // files under it, and TearDown deletes it.
        folder = vyrtest::MakeTemporaryFolder("vyrlogtest");
    }
    void TearDown() override { fs::remove_all(folder); }

    // The log is process-wide state, so every case runs in a fresh child with its own storage
    // folder and culture.
    template <typename Body>
    void InFreshProcess(const char* lang, Body body)
    {
        // The body runs through RunInCulture with the given culture, and the status it returns
        // must be 0 for the case to pass.
        const int status = vyrtest::RunInCulture(lang, [&] {
            // Points the library's storage at the case folder, so the default log lands in
            // folder/storage/VYR/logs.
            vyrtest::SetEnvironment("VYR_STORAGE_PATH", (folder / "storage" / "VYR").string().c_str());
            body();
        });
        EXPECT_EQ(status, 0);
    }

    // Windows keeps the log in its ProgramData folder whatever the environment says.
    fs::path LogFileOf(const std::string& processNameAndId) const
    {
#ifdef _WIN32
        // The storage path comes as UTF-8 text. Copying its bytes into a u8string makes the path
        // read them as UTF-8.
        const std::string text = libvyrnet::VyrPlatform::GetInstance().GetStoragePath();
        const fs::path storage(std::u8string(text.begin(), text.end()));
#else
        const fs::path storage = folder / "storage" / "VYR";
#endif
        // The default log is named after the process name and id, for example
        // VyrLoggingTest1234.log inside logs.
        return storage / "logs" / (processNameAndId + ".log");
    }

    fs::path folder;
};

} // namespace

TEST_F(VyrLoggingTest, FirstWriteCreatesFoldersAndStartsTheLog)
{
    InFreshProcess("C", [&] {
        const std::string name = VyrLogging::GetProcessNameAndId();
#ifdef _WIN32
        // On Windows the process name keeps its .exe before the id.
        EXPECT_EQ(name, "VyrLoggingTest.exe" + std::to_string(::getpid()));
        // The shared folder may hold the log of an earlier process that had the same id.
        fs::remove(LogFileOf(name));
        EXPECT_FALSE(fs::exists(LogFileOf(name))) << "nothing is created before the first line";
#else
        EXPECT_EQ(name, "VyrLoggingTest" + std::to_string(::getpid()));
        // Neither the storage folder nor anything inside it may exist until the first Write.
        EXPECT_FALSE(fs::exists(folder / "storage")) << "nothing is created before the first line";
#endif

        VyrLogging::Write("hello", "Test");

        // Two lines: the Log Started line written when the file opens, then the message.
        const auto lines = WaitForLines(LogFileOf(name), 2);
        ASSERT_EQ(lines.size(), 2u);
        ExpectLine(lines[0], InvariantStamp, ",[VyrLogging],Log Started");
        ExpectLine(lines[1], InvariantStamp, ",[Test],hello");
    });
}

TEST_F(VyrLoggingTest, LineFormatInEnglishUnitedStates)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Windows process takes its culture from the user's settings, not from LANG";
#endif
    InFreshProcess("en_US.UTF-8", [&] {
        VyrLogging::Write("Studio A: connected", "VyrChannel");
        const auto lines = WaitForLines(LogFileOf(VyrLogging::GetProcessNameAndId()), 2);
        ASSERT_EQ(lines.size(), 2u);
        ExpectLine(lines[0], EnUsStamp, ",[VyrLogging],Log Started");
        ExpectLine(lines[1], EnUsStamp, ",[VyrChannel],Studio A: connected");
    });
}

TEST_F(VyrLoggingTest, MessagesAreWrittenUnchanged)
{
    InFreshProcess("C", [&] {
        // The embedded newline is written unescaped, so it splits into two file lines, and the
        // second has no stamp or tag. The empty tag gives [], and the empty message ends its line
        // right after the tag: five lines counting Log Started.
        VyrLogging::Write("first line\nsecond line", "");
        VyrLogging::Write("", "Empty");
        VyrLogging::Write("[x],y,\"z\"", "a,b");
        const auto lines = WaitForLines(LogFileOf(VyrLogging::GetProcessNameAndId()), 5);
        ASSERT_EQ(lines.size(), 5u);
        ExpectLine(lines[1], InvariantStamp, ",[],first line");
        EXPECT_EQ(lines[2], "second line");
        ExpectLine(lines[3], InvariantStamp, ",[Empty],");
        // Commas, brackets and quotes in the tag and the message are written as they are, with no
        // quoting.
        ExpectLine(lines[4], InvariantStamp, ",[a,b],[x],y,\"z\"");
    });
}

TEST_F(VyrLoggingTest, FlushReturnsWithTheQueuedLinesInTheFile)
{
    InFreshProcess("C", [&] {
        constexpr int Lines = 200;
        for (int i = 0; i < Lines; ++i)
            VyrLogging::Write("line " + std::to_string(i), "Flush");
        // Flush waits up to 20 s for the queue to drain, so the file is read at once without
        // WaitForLines: 200 lines plus Log Started.
        VyrLogging::Flush(std::chrono::seconds(20));
        const auto lines = ReadLines(LogFileOf(VyrLogging::GetProcessNameAndId()));
        ASSERT_EQ(lines.size(), 1u + Lines);
        ExpectLine(lines.back(), InvariantStamp, ",[Flush],line " + std::to_string(Lines - 1));
    });
}

// The writer is woken only by the first line after it has slept: a line that comes while it writes,
// while it lingers, as it goes to sleep or long after must each reach the file without a Flush.
TEST_F(VyrLoggingTest, LinesSpacedAroundTheWritersRestReachTheFile)
{
    InFreshProcess("C", [&] {
        const fs::path file = LogFileOf(VyrLogging::GetProcessNameAndId());
        std::size_t expected = 1;
        // Each pause is waited out before its Write. The line must reach the file on its own
        // before the next pause, with no Flush; a pause of 0 writes right after the previous line
        // arrived.
        for (const int pause : {0, 1, 5, 9, 10, 11, 15, 30, 0, 60}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            VyrLogging::Write("after " + std::to_string(pause) + " ms", "Spaced");
            ++expected;
            const auto lines = WaitForLines(file, expected);
            ASSERT_EQ(lines.size(), expected) << "pause " << pause;
            ExpectLine(lines.back(), InvariantStamp, ",[Spaced],after " + std::to_string(pause) + " ms");
        }
    });
}

TEST_F(VyrLoggingTest, ExistingFileIsAppendedTo)
{
    const fs::path file = folder / "existing.log";
    // The earlier line stays first, because the chosen file is appended to, not truncated.
    std::ofstream(file) << "earlier line\n";
    InFreshProcess("C", [&] {
        VyrLogging::SetFilename(file.string());
        VyrLogging::Write("later line", "Test");
        const auto lines = WaitForLines(file, 3);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "earlier line");
        ExpectLine(lines[1], InvariantStamp, ",[VyrLogging],Log Started");
        ExpectLine(lines[2], InvariantStamp, ",[Test],later line");
    });
    // Checked in the parent after the child has ended.
    EXPECT_FALSE(fs::exists(folder / "storage")) << "a chosen file replaces the default one";
}

TEST_F(VyrLoggingTest, OpenFileAdmitsReadersButNoOtherWriter)
{
#ifdef _WIN32
    GTEST_SKIP() << "flock locks are POSIX; the Windows smoke test checks the lock against a second writer";
#else
    const fs::path file = folder / "held.log";
    InFreshProcess("C", [&] {
        VyrLogging::SetFilename(file.string());
        // Waiting for Log Started ensures the log has opened the file before its lock is probed.
        WaitForLines(file, 1);
        const int other = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        // Both the exclusive and the shared non-blocking flock fail while the log holds the file,
        // although the plain open for reading and writing succeeded.
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0);
        ::close(other);
        EXPECT_EQ(ReadLines(file).size(), 1u);
    });

    // A file that another process holds for writing is refused.
    const int holder = ::open(file.c_str(), O_RDWR);
    // The parent takes the exclusive lock before the second child starts, so that child's
    // SetFilename finds the file already held.
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    InFreshProcess("C", [&] {
        // The refusal throws std::system_error, and the later Write is dropped without reaching
        // the file.
        EXPECT_THROW(VyrLogging::SetFilename(file.string()), std::system_error);
        VyrLogging::Write("dropped", "Test");
    });
    ::close(holder);
    EXPECT_EQ(ReadLines(file).size(), 1u);
    // A refused file does not make the log fall back to the default file under storage.
    EXPECT_FALSE(fs::exists(folder / "storage")) << "a failed choice is not retried with the default";
#endif
}

TEST_F(VyrLoggingTest, LogsFolderThatIsAFileTurnsLoggingOff)
{
#ifdef _WIN32
    GTEST_SKIP() << "the log folder on Windows is the machine's ProgramData folder, shared by every test";
#endif
    // Creates a regular file named logs where the default log folder belongs. Its text is 12
    // bytes, the size checked at the end.
    fs::create_directories(folder / "storage" / "VYR");
    std::ofstream(folder / "storage" / "VYR" / "logs") << "not a folder";
    const fs::path output = folder / "stdout.txt";
    InFreshProcess("C", [&] {
        // Flushes what was buffered before stdout is redirected, so only output printed afterwards
        // lands in stdout.txt.
        std::fflush(stdout);
        const int descriptor = ::open(output.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(descriptor, STDOUT_FILENO);
        ::close(descriptor);
        VyrLogging::Write("one", "Test");
        VyrLogging::Write("two", "Test");
        // Flushes again so the report is in the file when the parent reads it.
        std::fflush(stdout);
    });
    const std::string printed = ReadAll(output);
    EXPECT_NE(printed.find("filesystem_error"), std::string::npos) << printed;
    EXPECT_NE(printed.find("SetDefaultLogFilename"), std::string::npos) << printed;
    // The first and last occurrences coincide: of the two Writes, only one reports the failure.
    EXPECT_EQ(printed.find("filesystem_error"), printed.rfind("filesystem_error")) << "one report only: " << printed;
    EXPECT_EQ(fs::file_size(folder / "storage" / "VYR" / "logs"), 12u);
    // The storage folder still holds only the logs file; nothing was created beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "storage" / "VYR"), fs::directory_iterator()), 1);
}

TEST_F(VyrLoggingTest, EmptyFileNameSwitchesLoggingOff)
{
    const fs::path file = folder / "first.log";
    InFreshProcess("C", [&] {
        VyrLogging::SetFilename(file.string());
        VyrLogging::Write("kept", "Test");
        WaitForLines(file, 2);
        // An empty name switches logging off, so the Write that follows is dropped.
        VyrLogging::SetFilename("");
        VyrLogging::Write("dropped", "Test");
        // Switching back on shows the dropped line never reached any queue.
        VyrLogging::SetFilename(file.string());
        const auto lines = WaitForLines(file, 3);
        ASSERT_EQ(lines.size(), 3u);
        ExpectLine(lines[1], InvariantStamp, ",[Test],kept");
        // The third line is a fresh Log Started, not the dropped message.
        ExpectLine(lines[2], InvariantStamp, ",[VyrLogging],Log Started");
    });
    EXPECT_FALSE(fs::exists(folder / "storage"));
}

// A program that moves its log (or a test that gives each case a file) finds each line in the file
// that was chosen when it was written.
TEST_F(VyrLoggingTest, LinesWrittenBeforeASwitchStayInTheirFile)
{
    const fs::path first = folder / "first.log";
    const fs::path second = folder / "second.log";
    // Queuing many lines before the switch makes it likely that some are still unwritten when
    // SetFilename changes the file.
    constexpr int Lines = 2000;
    InFreshProcess("C", [&] {
        VyrLogging::SetFilename(first.string());
        for (int n = 0; n < Lines; ++n)
            VyrLogging::Write("line " + std::to_string(n), "Before");
        VyrLogging::SetFilename(second.string());
        VyrLogging::Write("after", "After");
        // After the Flush, every Before line must be in first and none in second.
        VyrLogging::Flush(std::chrono::seconds(20));
        int before = 0;
        for (const std::string& line : ReadLines(first))
            before += line.find(",[Before],") != std::string::npos;
        EXPECT_EQ(before, Lines);
        for (const std::string& line : ReadLines(second))
            EXPECT_EQ(line.find(",[Before],"), std::string::npos) << line;
    });
}

TEST_F(VyrLoggingTest, WriteFailureEndsTheWriterForGood)
{
#ifdef _WIN32
    GTEST_SKIP() << "no device that fails every write (/dev/full) and no /proc to see the writer thread end";
#endif
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const fs::path file = folder / "after.log";
    InFreshProcess("C", [&] {
        // Its end joins the writer that ended on its own.
        const libvyrnet::VyrLibrary library;
        VyrLogging::SetFilename(file.string());
        ASSERT_EQ(WaitForLines(file, 1).size(), 1u);
        ASSERT_TRUE(WriterThreadRuns());
        // Every write to /dev/full fails, so the Write after this switch makes the writer thread
        // end.
        VyrLogging::SetFilename("/dev/full");
        VyrLogging::Write("fails", "Test");
        // The writer thread ends on its failed write.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls every 5 ms for up to 20 s for the thread to disappear from /proc.
        while (WriterThreadRuns() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(WriterThreadRuns());
        // With the writer gone, choosing the earlier file again and writing adds nothing; the file
        // still holds only its Log Started line.
        VyrLogging::SetFilename(file.string());
        VyrLogging::Write("never written", "Test");
        EXPECT_EQ(ReadLines(file).size(), 1u);
    });
    EXPECT_TRUE(fs::exists(file));
}

// The writer writes outside the lock that Write takes: a file reopened while lines are on their
// way must neither refuse to open (the old descriptor still holding its lock) nor lose lines.
TEST_F(VyrLoggingTest, FileReopenedWhileLinesAreWrittenKeepsEveryLine)
{
    const fs::path file = folder / "reopened.log";
    constexpr int Lines = 3000;
    constexpr int Reopens = 200;
    InFreshProcess("C", [&] {
        VyrLogging::SetFilename(file.string());
        // A second thread writes 3000 lines while this thread reopens the same file 200 times.
        std::thread writer([] {
            for (int n = 0; n < Lines; ++n)
                VyrLogging::Write("line " + std::to_string(n), "Busy");
        });
        for (int i = 0; i < Reopens; ++i)
            VyrLogging::SetFilename(file.string());
        writer.join();
        VyrLogging::Flush(std::chrono::seconds(20));
        int next = 0;
        // Lines without the Busy tag, such as Log Started, are skipped. Busy lines must come in
        // order with no gap or repeat, and the final count confirms that all 3000 arrived.
        for (const std::string& line : ReadLines(file)) {
            if (line.find(",[Busy],") == std::string::npos)
                continue;
            ASSERT_TRUE(line.ends_with(",[Busy],line " + std::to_string(next++))) << line;
        }
        EXPECT_EQ(next, Lines);
    });
}

TEST_F(VyrLoggingTest, ConcurrentWritersNeverInterleave)
{
    constexpr int Threads = 8;
    constexpr int LinesPerThread = 300;
    InFreshProcess("en_US.UTF-8", [&] {
        // Padding of 300 x characters makes each line long, so two lines mixed within one would
        // break the regex.
        const std::string padding(300, 'x');
        std::vector<std::thread> writers;
        for (int t = 0; t < Threads; ++t) {
            writers.emplace_back([t, &padding] {
                for (int n = 0; n < LinesPerThread; ++n)
                    VyrLogging::Write(std::to_string(t) + ":" + std::to_string(n) + ":" + padding,
                                      "Writer" + std::to_string(t));
            });
        }
        for (auto& writer : writers)
            writer.join();
        const auto lines = WaitForLines(LogFileOf(VyrLogging::GetProcessNameAndId()), 1 + Threads * LinesPerThread);
        ASSERT_EQ(lines.size(), 1u + Threads * LinesPerThread);
        // Captures the thread number from the tag, the thread number from the message, and the
        // line number.
        const std::regex shape(EnUsStamp + R"(,\[Writer(\d)\],(\d):(\d+):x{300})");
        std::vector<int> next(Threads, 0);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(lines[i], parts, shape)) << lines[i];
            const int thread = std::stoi(parts[1]);
            // The tag and the message must name the same thread, so no line carries parts of
            // another thread's line.
            ASSERT_EQ(parts[2], parts[1]);
            // Per thread, the numbers must run 0, 1, 2 and so on without a gap.
            EXPECT_EQ(std::stoi(parts[3]), next[thread]++) << "lines of one thread stay in order";
        }
    });
}

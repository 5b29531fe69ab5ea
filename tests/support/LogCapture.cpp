/*
 * Redirects the process log to a file named by process id and a per-process counter, and reads
 * that file back. Every query rereads the whole file. Lines splits it, CountLines and
 * CountSummaries match line endings, and the Wait methods and Flush poll those queries every 5 ms
 * until a deadline. The destructor points the log away and deletes the file.
 */
#include "LogCapture.h"

#include "VyrLogging.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vyrtest {

LogCapture::LogCapture()
{
    // Gives two captures in the same process different files.
    static std::atomic<int> counter{0};
    Path = (std::filesystem::temp_directory_path() /
            ("vyr-log-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".log"))
               .string();
    libvyrnet::VyrLogging::SetFilename(Path);
}

LogCapture::~LogCapture()
{
    libvyrnet::VyrLogging::SetFilename("");
    std::error_code ignored;
    // The error_code overload keeps a missing file from throwing out of the destructor.
    std::filesystem::remove(Path, ignored);
}

std::string LogCapture::Text() const
{
    // When the file cannot be opened, nothing is inserted and the result is an empty string.
    std::ifstream file(Path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> LogCapture::Lines() const
{
    std::istringstream text(Text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        // Drops the \r that CRLF line ends leave behind.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

int LogCapture::CountLines(std::string_view source, std::string_view message) const
{
    const std::string suffix = ",[" + std::string(source) + "]," + std::string(message);
    int count = 0;
    for (const std::string& line : Lines()) {
        // The size test keeps compare's start offset from going below zero for a line shorter than
        // the suffix.
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++count;
    }
    return count;
}

int LogCapture::CountSummaries(std::string_view source, std::string_view message) const
{
    // Seconds is 15 characters long. Its last three characters are "0 s", and the "0" is the one
    // that is allowed to vary.
    constexpr std::string_view Seconds = "in the last 0 s";
    const size_t at = message.find(Seconds);
    if (at == std::string_view::npos) return CountLines(source, message);
    // For "dropped 5 in the last 0 s, still", head ends at "in the last " and tail is " s, still".
    // A line reading "...in the last 12 s, still" then counts.
    const std::string head = ",[" + std::string(source) + "]," + std::string(message.substr(0, at + Seconds.size() - 3));
    const std::string_view tail = message.substr(at + Seconds.size() - 2);
    int count = 0;
    for (const std::string& line : Lines()) {
        const size_t start = line.find(head);
        if (start == std::string::npos) continue;
        size_t digits = start + head.size();
        const size_t first = digits;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        // At least one digit is required, and everything after the digits must equal the tail
        // exactly, up to the end of the line.
        if (digits > first && line.compare(digits, std::string::npos, tail) == 0) ++count;
    }
    return count;
}

bool LogCapture::Flush() const
{
    static std::atomic<int> counter{0};
    // The counter is shared by all captures, so each marker is unique within the process.
    const std::string marker = "flush-" + std::to_string(counter++);
    // Written through the same log as the code under test. Since the log keeps order, the marker
    // appears only after every earlier line.
    libvyrnet::VyrLogging::Write(marker, "LogCapture");
    return WaitForLine("LogCapture", marker);
}

namespace {

bool PollUntil(const std::function<bool()>& found, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline is tested, so even a zero timeout looks once.
        if (found()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

bool LogCapture::WaitForLine(std::string_view source, std::string_view message, std::chrono::milliseconds timeout) const
{
    return PollUntil([&] { return CountLines(source, message) > 0; }, timeout);
}

bool LogCapture::WaitForText(std::string_view text, std::chrono::milliseconds timeout) const
{
    return PollUntil([&] { return Text().find(text) != std::string::npos; }, timeout);
}

} // namespace vyrtest

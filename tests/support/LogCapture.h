#pragma once

#include <chrono>
#include <string>
#include <vector>
#include <string_view>

namespace vyrtest {

// Points the process log at a fresh file of its own for the life of the object, so a test can
// look for the lines the code under test wrote ("date,[source],message"). The log writes on its own
// thread, so every lookup of a line that is still to come polls the file until a deadline.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The whole file as written so far.
    // The file's lines without their line breaks (\r\n on Windows).
    std::vector<std::string> Lines() const;
    std::string Text() const;
    // Waits until a line ends with ",[source],message"; false at the deadline.
    bool WaitForLine(std::string_view source, std::string_view message,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the file holds the text anywhere, for lines whose end is not known in advance.
    bool WaitForText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lines that end with ",[source],message" in the file as it is now.
    int CountLines(std::string_view source, std::string_view message) const;
    // As CountLines, for a summary of repeats written "... in the last 0 s...": the seconds may be
    // any number, as a slow run takes longer.
    int CountSummaries(std::string_view source, std::string_view message) const;
    // Waits until every line written before the call is in the file (the log keeps their order), so
    // that a test can tell that a line was not written.
    bool Flush() const;

private:
    std::string Path;
};

} // namespace vyrtest

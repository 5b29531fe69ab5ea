#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vyrtest {

// Sends the process log to a fresh temporary file for the life of the object, so a test can look
// for the lines its code wrote. The log is written on a background thread: Sync waits until every
// line written before it has reached the file.
class LogFile {
public:
    LogFile();
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // True once every earlier line is in the file (bounded by the timeout).
    bool Sync(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string Contents() const;
    // How many lines of the file end with ",[source]," + message.
    int CountLines(std::string_view source, std::string_view message) const;

private:
    std::string path;
    int marks = 0;
};

} // namespace vyrtest

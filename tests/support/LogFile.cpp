/*
 * Points the process log at a temporary file named by process id and a counter, and deletes the
 * file when the object goes. Sync writes a numbered mark through the log and polls CountLines for
 * it every 5 ms. CountLines rereads the whole file through Contents each time.
 */
#include "LogFile.h"

#include "VyrLogging.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vyrtest {

LogFile::LogFile()
{
    // Counts from 1, so each object made in the process gets its own file name.
    static int files = 0;
    path = (std::filesystem::temp_directory_path() /
            ("vyrtest-" + std::to_string(::getpid()) + "-" + std::to_string(++files) + ".log"))
               .string();
    libvyrnet::VyrLogging::SetFilename(path);
}

LogFile::~LogFile()
{
    libvyrnet::VyrLogging::SetFilename("");
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool LogFile::Sync(std::chrono::milliseconds timeout)
{
    // Marks are numbered per object, which is enough because each object has its own file.
    const std::string mark = "sync " + std::to_string(++marks);
    libvyrnet::VyrLogging::Write(mark, "LogFile");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is tested before each look, so a timeout of zero returns false without reading
    // the file.
    while (std::chrono::steady_clock::now() < deadline) {
        if (CountLines("LogFile", mark) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string LogFile::Contents() const
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int LogFile::CountLines(std::string_view source, std::string_view message) const
{
    const std::string ending = ",[" + std::string(source) + "]," + std::string(message);
    std::istringstream lines(Contents());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Matches only at the end of the line, after any \r has been dropped.
        if (line.ends_with(ending)) ++count;
    }
    return count;
}

} // namespace vyrtest

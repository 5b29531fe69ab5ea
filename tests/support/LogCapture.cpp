#include "LogCapture.h"

#include "VyrLogging.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vyrtest {

LogCapture::LogCapture()
{
    static std::atomic<int> counter{0};
    path = "/tmp/vyr-log-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".log";
    libvyrnet::VyrLogging::SetFilename(path);
}

LogCapture::~LogCapture()
{
    libvyrnet::VyrLogging::SetFilename("");
    unlink(path.c_str());
}

std::string LogCapture::Line(std::string_view source, std::string_view message)
{
    return "[" + std::string(source) + "]," + std::string(message);
}

std::string LogCapture::Text() const
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool LogCapture::Flush() const
{
    static std::atomic<int> marker{0};
    const std::string text = "flush-" + std::to_string(marker++);
    libvyrnet::VyrLogging::Write(text, "LogCapture");
    return WaitFor(Line("LogCapture", text), std::chrono::seconds(10));
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Text().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t LogCapture::Count(std::string_view text) const
{
    const std::string all = Text();
    std::size_t count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

} // namespace vyrtest

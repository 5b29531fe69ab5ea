// The cost of one log line on the thread that writes it: VyrLogging::Write against a plain line
// (the local time by strftime, the source and message, one write to a file of its own) made and
// written by the caller itself. Lines come one at a time with a pause between them, as they do in
// use, so the log's writer is asleep when each arrives. Also counts the writer's wake-ups per line.
// Prints one BENCH line per figure (see the bench contract); everything else goes to standard error.
#include "BenchReport.h"

#include "VyrLibrary.h"
#include "VyrLogging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Lines = 2000;
constexpr auto Pause = std::chrono::microseconds(200);
constexpr std::string_view Message = "Connected.Video: vyr://127.0.0.1:5961";
constexpr std::string_view Source = "VyrReceive.Connect";

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Context switches of the log's writer thread so far.
long WriterSwitches() { return vyrbench::ContextSwitchesByThread()["VyrLogging"]; }

// Median nanoseconds of one call of write over Lines calls, each after Pause.
template <typename Write>
double MedianNanoseconds(Write write)
{
    std::vector<double> costs;
    costs.reserve(Lines);
    for (int i = 0; i < Lines; ++i) {
        std::this_thread::sleep_for(Pause);
        const auto start = Clock::now();
        write();
        costs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    return Median(costs);
}

void PlainLine(int file)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &local);
    std::string line = stamp;
    line += ",[";
    line += Source;
    line += "],";
    line += Message;
    line += '\n';
    if (::write(file, line.data(), line.size()) < 0) throw std::runtime_error("plain write failed");
}

} // namespace

int main()
{
    libvyrnet::VyrLibrary library;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vyr-log-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    try {
        VyrLogging::SetFilename((folder / "product.log").string());
        const int plain = ::open((folder / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (plain < 0) throw std::runtime_error("plain log file");
        // Each side once untimed: the first line of a thread pays for its formatters.
        PlainLine(plain);
        VyrLogging::Write(Message, Source);
        VyrLogging::Flush(std::chrono::seconds(1));

        // The order alternates with the process id, so that neither side always runs warm.
        const bool plainFirst = ::getpid() % 2 == 0;
        double baseline = 0;
        double product = 0;
        long wakeups = 0;
        const auto runProduct = [&] {
            const long before = WriterSwitches();
            product = MedianNanoseconds([] { VyrLogging::Write(Message, Source); });
            VyrLogging::Flush(std::chrono::seconds(1));
            wakeups = WriterSwitches() - before;
        };
        if (!plainFirst) runProduct();
        baseline = MedianNanoseconds([plain] { PlainLine(plain); });
        if (plainFirst) runProduct();
        ::close(plain);
        vyrbench::Report("log line on the caller", baseline, product, "ns", "ratio <= 1");
        std::fprintf(stderr, "log writer: %.2f context switches per line\n", static_cast<double>(wakeups) / Lines);

        VyrLogging::SetFilename("");
        const double off = MedianNanoseconds([] { VyrLogging::Write(Message, Source); });
        vyrbench::Report("log line on the caller, log off", baseline, off, "ns", "ratio <= 1");
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}

// A program without a VyrLibrary whose last log line is written right before it ends: a child
// process writes it and ends, the parent then reads the log. With the argument "pool" the child
// has used the thread pool and returns from main; with "exit" it never starts the pool and calls
// exit. Exit codes: 3 when the child did not end well, 4 when the line is not the file's last.
#include "VyrLogging.h"
#include "detail/VyrThreadPool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

// ThreadSanitizer sleeps a second at exit by default, which would give the writer all the time it
// needs: this program is about the moments right before the process goes.
extern "C" const char* __tsan_default_options()
{
    return "atexit_sleep_ms=0";
}

namespace {

constexpr const char* LastText = "the last line";

int Child(const std::filesystem::path& log, bool pool)
{
    using namespace libvyrnet;
    VyrLogging::SetFilename(log.string());
    if (pool) {
        std::promise<void> ran;
        VyrThreadPool::Post([&ran] {
            VyrLogging::Write("from the pool", "LastLogLine");
            ran.set_value();
        });
        ran.get_future().wait();
    }
    VyrLogging::Write(LastText, "LastLogLine");
    if (!pool) std::exit(0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool pool = argc > 1 && std::string(argv[1]) == "pool";
    const char* storage = std::getenv("VYR_STORAGE_PATH");
    const std::filesystem::path folder = storage ? storage : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(folder);
    const std::filesystem::path log = folder / ("last-" + std::to_string(::getpid()) + ".log");
    const pid_t child = ::fork();
    if (child == 0) return Child(log, pool);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 3;
    std::ifstream in(log);
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    in.close();
    std::filesystem::remove(log);
    return last.ends_with(std::string(",[LastLogLine],") + LastText) ? 0 : 4;
}

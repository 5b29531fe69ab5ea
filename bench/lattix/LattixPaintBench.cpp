// The router window with a huge stored name on input 1: the time from making the window until it
// has painted, and the resident memory then, each measured in a fresh process. The baseline is the
// same window with a short name, run alternately with the huge names. Needs no display:
//   QT_QPA_PLATFORM=offscreen build/normal/bench/lattix/LattixPaintBench
#include "BenchReport.h"
#include "IMatrixTransport.h"
#include "MainWindow.h"
#include "ResidentMemory.h"
#include "VyrLibrary.h"
#include "VyrSettings.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QWindow>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int Runs = 5;
constexpr std::size_t HugeSize = 5 * 1024 * 1024;

struct Output : Lattix::IMatrixOutput {
    void SetRedirect(const std::string&) override {}
    std::string NotPublishedReason() const override { return {}; }
    void Dispose() override {}
};

struct Transport : Lattix::IMatrixTransport {
    std::unique_ptr<Lattix::IMatrixOutput> CreateOutput(const std::string&) override
    {
        return std::make_unique<Output>();
    }
    std::vector<std::string> GetAddresses() override { return {}; }
};

std::string StoredName(const std::string& shape)
{
    if (shape == "short")
        return "HOST (Camera)";
    // 5 MB of 4-byte lines is 1.3 million of them.
    const std::string line = shape == "lines" ? "ab\r\n" : "x";
    std::string name = "HOST (";
    while (name.size() < HugeSize)
        name += line;
    return name + ")";
}

// In the child: stores the name, opens the window, prints "seconds kib".
int Measure(int argc, char** argv, const std::string& shape)
{
    libvyrnet::VyrLibrary library;
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    const std::filesystem::path file = std::filesystem::path(home.path().toStdString()) / "Lattix" / "settings.xml";
    std::filesystem::create_directories(file.parent_path());
    {
        libvyrnet::VyrSettings settings(file.string());
        settings.SetString("InputAddress1", StoredName(shape));
        settings.Save();
    }
    QApplication app(argc, argv);
    const auto start = std::chrono::steady_clock::now();
    Lattix::MainWindow window(std::make_shared<Transport>());
    window.show();
    // Laid out and exposed, then painted whole at once.
    while (!window.windowHandle() || !window.windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
    window.repaint();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %lld\n", seconds, static_cast<long long>(vyrtest::ResidentKiB()));
    return 0;
}

// Runs this program for one shape in a fresh process and reads its figures.
std::pair<double, double> Child(const char* self, const std::string& shape)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeEnds[1], 1);
        ::execl(self, self, shape.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    char text[128] = {};
    const ssize_t got = ::read(pipeEnds[0], text, sizeof text - 1);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = -1;
    long long kib = -1;
    if (got <= 0 || std::sscanf(text, "%lf %lld", &seconds, &kib) != 2)
        std::exit(1);
    return {seconds, static_cast<double>(kib) / 1024};
}

} // namespace

int main(int argc, char** argv)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    if (argc > 1)
        return Measure(argc, argv, argv[1]);
    // Each run prints its figures; the order alternates between runs.
    for (int run = 0; run < Runs; ++run) {
        std::map<std::string, std::pair<double, double>> figures;
        const char* order[][3] = {{"short", "lines", "one-line"}, {"one-line", "lines", "short"}};
        for (const char* shape : order[run % 2])
            figures[shape] = Child("/proc/self/exe", shape);
        for (const char* shape : {"lines", "one-line"}) {
            const std::string name = std::string("5 MB name, ") + (shape == std::string("lines") ? "many lines" : "one line");
            vyrbench::Report(name + ": open and paint", figures["short"].first, figures[shape].first, "s", "-");
            vyrbench::Report(name + ": resident", figures["short"].second, figures[shape].second, "MiB", "-");
        }
    }
    return 0;
}

// Saving a 520 KB settings file whose root element holds 40,000 attributes, against the baseline of
// a file of the same size made of 20,000 key elements, saved in the same run. Both files are loaded
// once; each round saves each file once, the two sides alternating, and every save is timed on its
// own. The files live in memory-backed storage where there is one, so the disk does not decide.
// Prints the median as one BENCH line, and every round's times on standard error.
#include "BenchReport.h"
#include "VyrLogging.h"
#include "VyrSettings.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Rounds = 5;
constexpr std::size_t Size = 520 * 1024;

// 40,000 attributes, their values padded to fill the size.
std::string ManyAttributes()
{
    constexpr int Count = 40000;
    std::string text = "<Settings";
    for (int i = 0; i < Count; ++i) {
        const std::string name = " a" + std::to_string(i);
        const std::size_t left = Size - text.size() - 3;
        const std::size_t each = left / static_cast<std::size_t>(Count - i);
        text += name + "=\"" + std::string(each - name.size() - 3, 'v') + "\"";
    }
    return text + " />";
}

// 20,000 key elements of the same total size.
std::string ManyElements()
{
    constexpr int Count = 20000;
    std::string text = "<Settings>";
    for (int i = 0; i < Count; ++i) {
        const std::string name = "K" + std::to_string(i);
        const std::size_t left = Size - text.size() - 11;
        const std::size_t each = left / static_cast<std::size_t>(Count - i);
        text += "<" + name + ">" + std::string(each - 2 * name.size() - 5, 'v') + "</" + name + ">";
    }
    return text + "</Settings>";
}

double SaveMilliseconds(libvyrnet::VyrSettings& settings)
{
    const auto start = Clock::now();
    settings.Save();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    libvyrnet::VyrLogging::SetFilename("");
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path folder = base / ("vyr-settings-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path attributesPath = folder / "attributes.xml";
    const fs::path elementsPath = folder / "elements.xml";
    std::ofstream(attributesPath, std::ios::binary) << ManyAttributes();
    std::ofstream(elementsPath, std::ios::binary) << ManyElements();
    std::fprintf(stderr, "files: %ju and %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(attributesPath)),
                 static_cast<std::uintmax_t>(fs::file_size(elementsPath)));

    libvyrnet::VyrSettings attributes(attributesPath.string());
    libvyrnet::VyrSettings elements(elementsPath.string());
    std::vector<double> attributeTimes;
    std::vector<double> elementTimes;
    for (int round = 0; round < Rounds; ++round) {
        elementTimes.push_back(SaveMilliseconds(elements));
        attributeTimes.push_back(SaveMilliseconds(attributes));
        std::fprintf(stderr, "round %d: elements %.3f ms, attributes %.3f ms\n", round, elementTimes.back(),
                     attributeTimes.back());
    }
    fs::remove_all(folder);
    vyrbench::Report("settings_save_40000_attributes_ms", Median(elementTimes), Median(attributeTimes), "ms",
                     "near the baseline");
    return 0;
}

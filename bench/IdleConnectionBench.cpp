// Resident memory of idle subscribed connections, each figure measured in a fresh process of its
// own: a sender that accepts and greets 1,000 plain clients that subscribe to metadata and video as
// a receiver does and then send nothing; and 1,000 receivers (video and metadata, then video, audio
// and metadata, every connection they open counted) subscribed to a sender in yet another process
// that greets them and then sends nothing. The growth of the measuring process's resident memory
// is divided among the connections (receivers).
#include "BenchReport.h"
#include "IdleCost.h"
#include "PeerProcess.h"
#include "VyrLibrary.h"

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

using namespace libvyrnet;

namespace {

constexpr int Count = 1000;
constexpr const char* Goal = "product <= 16";

// Runs the measurement in a forked process of its own; none when it failed there.
std::optional<double> Fresh(const std::function<std::optional<double>()>& measure)
{
    vyrtest::PeerProcess measuring([&](const vyrtest::PeerProcess::Channel& parent) {
        const std::optional<double> figure = measure();
        parent.Write(std::bit_cast<uint64_t>(figure.value_or(-1)));
        return 0;
    });
    const double figure = std::bit_cast<double>(measuring.Read());
    if (figure < 0) return std::nullopt;
    return figure;
}

void ReportFigure(const std::string& name, const std::optional<double>& figure)
{
    if (!figure) {
        std::fprintf(stderr, "%s: the connections did not all get as far as subscribed\n", name.c_str());
        return;
    }
    vyrbench::Report(name, -1, *figure, "KiB", Goal);
}

} // namespace

int main()
{
    // The library ends in order before the program returns.
    libvyrnet::VyrLibrary library;
    std::string folder = (std::filesystem::temp_directory_path() / "vyr-idle-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
    setenv("VYR_STORAGE_PATH", folder.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    vyrbench::RaiseDescriptorLimit();
    ReportFigure("idle subscribed accepted connection resident (1,000 connections)",
                 Fresh([] { return vyrtest::AcceptedConnectionKiB(Count); }));
    ReportFigure("idle receiver resident, video and metadata (1,000 receivers)",
                 Fresh([] { return vyrtest::ReceiverKiB(Count, VyrFrameType::Video | VyrFrameType::Metadata); }));
    ReportFigure("idle receiver resident, video, audio and metadata (1,000 receivers)", Fresh([] {
                     return vyrtest::ReceiverKiB(Count, VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata);
                 }));
    std::filesystem::remove_all(folder);
    return 0;
}

// Costs that grow with the number of sources: making many senders in one process (each searches
// the port range for a free port), against as many plain listeners on ports the system picks; and
// adding a source to a registry that already lists many, against inserting a name into a plain
// sorted list of as many names.
#include "BenchReport.h"
#include "VyrAddress.h"
#include "VyrCulture.h"
#include "VyrDiscovery.h"
#include "VyrLibrary.h"
#include "VyrSend.h"
#include "VyrSettings.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace libvyrnet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RegistryAdds = 200;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void MakeSenders(int count)
{
    double plain = 0;
    {
        const auto start = Clock::now();
        std::vector<std::unique_ptr<vyrbench::PlainListener>> listeners;
        for (int i = 0; i < count; ++i) listeners.push_back(std::make_unique<vyrbench::PlainListener>());
        plain = SecondsSince(start);
    }
    const auto start = Clock::now();
    std::vector<std::shared_ptr<VyrSend>> senders;
    for (int i = 0; i < count; ++i) senders.push_back(VyrSend::Create("Scale " + std::to_string(i), VyrQuality::Default));
    const double made = SecondsSince(start);
    for (const auto& sender : senders) sender->Dispose();
    vyrbench::Report("make " + std::to_string(count) + " senders", plain, made, "s", "-");
}

std::string SourceName(int index)
{
    // Spread over the alphabet, so that a new name lands anywhere in the sorted list.
    return "HOST (Cam " + std::to_string((index * 7919) % 100003) + ")";
}

// Mean time to add one source to a registry listing sources others, then remove it again.
void AddToRegistry(int sources)
{
    auto registry = std::make_shared<VyrDiscovery>();
    std::vector<std::string> plainNames;
    for (int i = 0; i < sources; ++i) {
        registry->UpdateDiscoveredEntry(SourceName(i), 6400, std::nullopt);
        plainNames.push_back(SourceName(i));
    }
    std::sort(plainNames.begin(), plainNames.end(),
              [](const std::string& a, const std::string& b) { return VyrCulture::Compare(a, b) < 0; });

    const auto less = [](const std::string& a, const std::string& b) { return VyrCulture::Compare(a, b) < 0; };
    auto start = Clock::now();
    for (int i = 0; i < RegistryAdds; ++i) {
        const std::string name = SourceName(sources + i);
        auto copy = std::make_shared<std::vector<std::string>>();
        copy->reserve(plainNames.size() + 1);
        const auto at = std::upper_bound(plainNames.begin(), plainNames.end(), name, less);
        copy->insert(copy->end(), plainNames.begin(), at);
        copy->push_back(name);
        copy->insert(copy->end(), at, plainNames.end());
    }
    const double plain = SecondsSince(start) / RegistryAdds;

    start = Clock::now();
    for (int i = 0; i < RegistryAdds; ++i) {
        const std::string name = SourceName(sources + i);
        registry->UpdateDiscoveredEntry(name, 6400, std::nullopt);
        registry->RemoveDiscoveredEntry(name);
    }
    const double product = SecondsSince(start) / RegistryAdds / 2;
    registry->Dispose();
    vyrbench::Report("registry add or remove at " + std::to_string(sources) + " sources", plain * 1e6, product * 1e6,
                     "us", "-");
}

} // namespace

int main()
{
    // The library ends in order before the program returns.
    libvyrnet::VyrLibrary library;
    std::string folder = (std::filesystem::temp_directory_path() / "vyr-scale-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
    setenv("VYR_STORAGE_PATH", folder.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyr-bench", 1);
    vyrbench::RaiseDescriptorLimit();
    // Below the ephemeral range, so that no outgoing connection takes a port meanwhile.
    VyrSettings::GetInstance().SetString("NetworkPortStart", "20000");
    VyrSettings::GetInstance().SetString("NetworkPortEnd", "32000");
    MakeSenders(400);
    MakeSenders(1000);
    AddToRegistry(500);
    AddToRegistry(4000);
    std::filesystem::remove_all(folder);
    return 0;
}

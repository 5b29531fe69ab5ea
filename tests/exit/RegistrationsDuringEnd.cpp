// A program whose threads keep making and releasing senders while the library ends: each sender
// registers its source with the Avahi back-end and withdraws it again, so the end meets a
// registration or a withdrawal at every step of the registry's release. Run inside the private
// network namespace, where avahi-daemon answers. The end comes after a random 100 to 400 ms, once
// the back-end's client is talking to the daemon. Exit codes: 3 when a sender made after the end
// did not fail with VyrLibraryEnded.
#include "VyrLibrary.h"
#include "VyrLibraryEnded.h"
#include "VyrSend.h"

#include "DbusTsanSuppressions.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main()
{
    using namespace libvyrnet;
    std::optional<VyrLibrary> library(std::in_place);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < 3; ++n) {
        threads.emplace_back([n, &stop] {
            // Processes run side by side: each publishes names of its own.
            const std::string name = "End race " + std::to_string(::getpid()) + "-" + std::to_string(n);
            while (!stop) {
                try {
                    VyrSend::Create(name, VyrQuality::Default)->Dispose();
                } catch (const std::exception&) {
                    // Refused once the end has begun; the loop goes on until told to stop, so that
                    // releases of senders made just before the end meet it too.
                }
            }
        });
    }
    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 400)(random)));
    library.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    try {
        VyrSend::Create("End race late", VyrQuality::Default)->Dispose();
    } catch (const VyrLibraryEnded&) {
        return 0;
    }
    return 3;
}

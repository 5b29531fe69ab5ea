// A program that ends itself from a library callback: a receiver's RedirectChanged handler, on a
// pool thread, calls exit(7) as soon as the sender's redirect reaches it. main would return on its
// own only after a minute, so a process-exit hook that waits for the exiting thread shows as a
// hang. With the argument "fallback" it makes no VyrLibrary.
#include "VyrAddress.h"
#include "VyrLibrary.h"
#include "VyrReceive.h"
#include "VyrRedirect.h"
#include "VyrRedirectChangedEventArgs.h"
#include "VyrSend.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    using namespace libvyrnet;
    std::optional<VyrLibrary> library;
    if (argc < 2 || std::string(argv[1]) != "fallback") library.emplace();
    const std::shared_ptr<VyrSend> sender =
        VyrSend::Create("Exit in handler " + std::to_string(::getpid()), VyrQuality::Default);
    auto redirect = std::make_shared<VyrRedirect>(sender);
    sender->Redirect.Store(redirect);
    redirect->SetRedirect("ELSEWHERE (target)");
    const std::string url = "vyr://127.0.0.1:" + std::to_string(sender->Address()->Port);
    const std::shared_ptr<VyrReceive> receiver = VyrReceive::Create(
        url, VyrFrameType::Metadata, VyrPreferredVideoFormat{}, VyrReceiveFlags::None, [](VyrReceive& made) {
            made.RedirectMonitor = true;
            made.RedirectChanged.Add([](VyrReceive&, const VyrRedirectChangedEventArgs&) { std::exit(7); });
        });
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}

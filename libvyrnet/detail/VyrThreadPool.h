#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace libvyrnet {

// The process-wide Asio pool: one io_context run by a few background threads. Socket completions
// and queued work items of the whole library run here. It is made on first use and ended by the
// library's end (VyrLibrary): from then on work items are refused, and its threads finish what is
// in hand, are stopped at a deadline and joined. The context itself is never destroyed, so an
// object that outlives the end (a socket destroyed with the statics) still finds its services;
// nothing it starts runs any more.
class VyrThreadPool {
public:
    static asio::io_context& Context();
    // Queues a work item; refused (dropped unrun) once the library's end has begun.
    static void Post(std::function<void()> work);

    // The first step of the library's end: Post drops its work items from now on.
    static void RefuseWork();
    // End: refuses work, lets the threads run until the context runs out of work (at most for a
    // second), then stops the context and joins them. Once only; a pool made after it has no
    // threads. Called on a pool thread, or while a pool thread waits in exit, it neither waits for
    // that thread nor joins it, and stops the context at once.
    static void End();

private:
    VyrThreadPool();
    static VyrThreadPool& Instance();
    void Run();
    void Stop(std::chrono::milliseconds drainLimit);

    asio::io_context IoContext;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
    std::vector<std::thread> Threads;
    // Threads still inside Run; the end waits for it to reach zero until its deadline.
    std::mutex RunningLock;
    std::condition_variable RunningChanged;
    std::size_t Running = 0;
};

} // namespace libvyrnet

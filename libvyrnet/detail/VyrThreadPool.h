#pragma once

#include <asio.hpp>

#include <functional>

namespace libvyrnet {

// The process-wide Asio pool: one io_context run by a few detached background threads. Socket
// completions and queued work items of the whole library run here. It is made on first use and
// deliberately never destroyed, so no completion can run against a destroyed context while the
// process ends, and its threads never keep the process alive.
class VyrThreadPool {
public:
    static asio::io_context& Context();
    static void Post(std::function<void()> work);

private:
    VyrThreadPool();
    static VyrThreadPool& Instance();
    void Run();

    asio::io_context IoContext;
    asio::executor_work_guard<asio::io_context::executor_type> Work;
};

} // namespace libvyrnet

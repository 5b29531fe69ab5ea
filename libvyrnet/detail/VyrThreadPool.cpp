#include "detail/VyrThreadPool.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace libvyrnet {

VyrThreadPool::VyrThreadPool()
    : Work(asio::make_work_guard(IoContext))
{
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) std::thread([this] { Run(); }).detach();
}

VyrThreadPool& VyrThreadPool::Instance()
{
    static VyrThreadPool* instance = new VyrThreadPool();
    return *instance;
}

asio::io_context& VyrThreadPool::Context() { return Instance().IoContext; }

void VyrThreadPool::Post(std::function<void()> work) { asio::post(Instance().IoContext, std::move(work)); }

void VyrThreadPool::Run()
{
    // A work item that throws must not take a pool thread with it: the owners of work items catch
    // and log their own failures, so what escapes here is dropped and the thread goes on serving.
    for (;;) {
        try {
            IoContext.run();
            return;
        } catch (const std::exception&) {
        } catch (...) {
        }
    }
}

} // namespace libvyrnet

#include "detail/VyrThreadPool.h"

#include "VyrFailure.h"
#include "VyrLogging.h"
#include "detail/VyrProcessExit.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

namespace libvyrnet {

namespace {

constexpr std::string_view LogSource = "VyrThreadPool";
// How long the end lets work in hand finish: enough for the completions of closed connections,
// short enough that a program which left a receiver reconnecting still ends promptly.
constexpr std::chrono::seconds DrainLimit{1};
// A failure's text is cut here: one log line per failure, never a flood.
constexpr std::size_t MaxFailureText = 1024;

std::mutex& InstanceLock()
{
    static auto* lock = new std::mutex; // never destroyed, like the pool it guards
    return *lock;
}

// Written under InstanceLock; read without it once made, as every socket asks for the context.
std::atomic<VyrThreadPool*> TheInstance{nullptr};
// Guarded by InstanceLock.
bool Ended = false;
std::atomic<bool> Refusing{false};

void LogEscaped(std::string text)
{
    if (text.size() > MaxFailureText) {
        text.resize(MaxFailureText);
        text += "...";
    }
    VyrLogging::Write("A work item failed: " + text, LogSource);
}

} // namespace

VyrThreadPool::VyrThreadPool()
    : Work(asio::make_work_guard(IoContext))
{
    // A pool made after the end (by an object that outlived it) runs nothing.
    if (Ended) return;
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    Running = count;
    for (unsigned i = 0; i < count; ++i) Threads.emplace_back([this] { Run(); });
    // A program that never made a VyrLibrary ends its pool while the process ends, and the lines
    // its last work items wrote reach the log; a forked child has none of these threads and leaves
    // them alone.
    VyrProcessExit::Subscribe([owner = ::getpid()] {
        if (::getpid() != owner) return;
        End();
        VyrLogging::Flush(DrainLimit);
    });
}

VyrThreadPool& VyrThreadPool::Instance()
{
    if (VyrThreadPool* made = TheInstance.load(std::memory_order_acquire)) return *made;
    std::scoped_lock lock(InstanceLock());
    if (!TheInstance.load()) TheInstance.store(new VyrThreadPool(), std::memory_order_release);
    return *TheInstance.load();
}

asio::io_context& VyrThreadPool::Context() { return Instance().IoContext; }

void VyrThreadPool::Post(std::function<void()> work)
{
    if (Refusing.load()) return;
    asio::post(Instance().IoContext, std::move(work));
}

void VyrThreadPool::RefuseWork() { Refusing = true; }

void VyrThreadPool::End()
{
    VyrThreadPool* pool = nullptr;
    {
        std::scoped_lock lock(InstanceLock());
        if (Ended) return;
        Ended = true;
        Refusing = true;
        pool = TheInstance.load();
    }
    if (pool) pool->Stop(DrainLimit);
}

void VyrThreadPool::Stop(std::chrono::milliseconds drainLimit)
{
    // Never waited for: the thread that ends the pool, and the one inside exit, which waits for the
    // process-exit callbacks. Either may be a pool thread (a handler that called exit), whose work
    // in hand never runs out: the pool is then stopped at once.
    const std::thread::id caller = std::this_thread::get_id();
    const std::thread::id exiting = VyrProcessExit::ExitingThread();
    const auto unwaited = [&](const std::thread& thread) {
        return thread.get_id() == caller || thread.get_id() == exiting;
    };
    const bool ownWorkInHand = std::any_of(Threads.begin(), Threads.end(), unwaited);
    // Without the guard the threads leave run() as soon as nothing is queued or in flight.
    Work.reset();
    if (!ownWorkInHand) {
        std::unique_lock lock(RunningLock);
        RunningChanged.wait_for(lock, drainLimit, [this] { return Running == 0; });
    }
    // Work still in flight at the deadline (a receiver nobody released, reconnecting) is never run.
    IoContext.stop();
    for (std::thread& thread : Threads) {
        if (unwaited(thread))
            thread.detach();
        else
            thread.join();
    }
}

void VyrThreadPool::Run()
{
    // A work item that throws must not take a pool thread with it: it is logged and the thread goes
    // on serving.
    for (;;) {
        try {
            IoContext.run();
            break;
        } catch (const std::exception& failure) {
            LogEscaped(VyrFailure::Text(failure));
        } catch (...) {
            LogEscaped("an exception of unknown type");
        }
    }
    std::scoped_lock lock(RunningLock);
    --Running;
    RunningChanged.notify_all();
}

} // namespace libvyrnet

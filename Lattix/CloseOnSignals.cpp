/*
 * Turns the end signals into a window close on the main thread through a pipe. The handler writes
 * one byte to the pipe's non-blocking write end. A QSocketNotifier on the read end wakes the event
 * loop, which drains the pipe and closes every window. The destructor gives each signal back the
 * action it had before.
 */
#include "CloseOnSignals.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace Lattix {

namespace {

// The order matches the indices of `before`.
constexpr std::array<int, 3> Handled{SIGTERM, SIGINT, SIGHUP};

// The pipe's write end for the handler; only ever set while no handler is installed.
volatile std::sig_atomic_t writeEnd = -1;

// Only write is called here and errno is restored, so the interrupted code sees no change.
void Notify(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing more is needed.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = saved;
}

} // namespace

CloseOnSignals::CloseOnSignals()
{
    if (::pipe(pipeEnds.data()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot make the pipe for the end signals");
    // Close-on-exec keeps child programs from inheriting the pipe; non-blocking lets a full pipe
    // fail the handler's write instead of hanging it, and ends the drain loop.
    for (int end : pipeEnds) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    // Set before any handler is installed, so a handler never writes to -1.
    writeEnd = pipeEnds[1];
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &CloseOnSignals::OnSignal);

    struct sigaction action {};
    action.sa_handler = Notify;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by the signal restart instead of failing.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < Handled.size(); ++i) {
        ::sigaction(Handled[i], nullptr, &before[i]);
        if (before[i].sa_handler != SIG_IGN)
            ::sigaction(Handled[i], &action, nullptr);
    }
}

CloseOnSignals::~CloseOnSignals()
{
    // Handlers are given back before the write end is cleared and closed, so none writes to a
    // closed descriptor.
    for (std::size_t i = 0; i < Handled.size(); ++i)
        ::sigaction(Handled[i], &before[i], nullptr);
    writeEnd = -1;
    // The notifier goes before the descriptor it watches is closed.
    delete notifier;
    for (int end : pipeEnds)
        ::close(end);
}

void CloseOnSignals::OnSignal()
{
    char bytes[64];
    // Drains every pending byte, so several signals close the windows once; read fails when the
    // pipe is empty.
    while (::read(pipeEnds[0], bytes, sizeof bytes) > 0) {
    }
    QApplication::closeAllWindows();
}

} // namespace Lattix

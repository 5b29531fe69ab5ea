#pragma once

#include <QObject>

#include <array>
#include <csignal>

class QSocketNotifier;

namespace Lattix {

// SIGTERM, SIGINT and SIGHUP (shutdown, Ctrl+C, logout) end the router as closing its window does,
// so that the routing is saved and the outputs withdrawn. The handler only writes a byte into a
// pipe; the main thread's event loop reads it and closes the windows. A signal that the process was
// started ignoring (nohup) stays ignored. One object at a time, made and ended on the main thread;
// Unix only.
class CloseOnSignals : public QObject {
    Q_OBJECT

public:
    CloseOnSignals();
    ~CloseOnSignals() override;

private:
    void OnSignal();

    std::array<int, 2> pipeEnds{-1, -1};
    QSocketNotifier* notifier = nullptr; // owned as a Qt child
    // What each signal did before, given back at the end.
    std::array<struct sigaction, 3> before{};
};

} // namespace Lattix

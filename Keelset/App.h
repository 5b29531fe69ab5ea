#pragma once

#include <QApplication>

namespace Keelset {

// The settings program's application object: its look and its one window.
class App : public QApplication {
    Q_OBJECT

public:
    App(int& argc, char** argv);

    // The dark theme: Fusion with a dark palette, for the whole application.
    void Initialize();

    // Creates the main window and shows it; the window closes itself away, and the last window
    // closed ends the program.
    void OnFrameworkInitializationCompleted();
};

} // namespace Keelset

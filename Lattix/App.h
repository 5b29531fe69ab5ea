#pragma once

#include <QApplication>

#include <memory>

namespace Lattix {

class MainWindow;

// The router's application object: its name, its look, and the one window.
class App : public QApplication {
    Q_OBJECT

public:
    App(int& argc, char** argv);
    ~App() override;

    // Application name, theme and menu, before anything is shown.
    void Initialize();

    // Creates and shows the main window; throws when its outputs cannot be published.
    void OnFrameworkInitializationCompleted();

private:
    std::unique_ptr<MainWindow> mainWindow;
};

} // namespace Lattix

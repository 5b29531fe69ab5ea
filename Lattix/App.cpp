#include "App.h"

#include "MainWindow.h"
#include "NetworkTransport.h"

#include <QMenuBar>
#include <QStyleFactory>

namespace Lattix {

App::App(int& argc, char** argv) : QApplication(argc, argv) {}

App::~App() = default;

void App::Initialize()
{
    setApplicationName(QStringLiteral("Lattix"));
    // Fusion with the system's own palette: the default theme variant follows the system.
    setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#ifdef Q_OS_MACOS
    // A parentless menu bar is the application menu bar there; the router has no menu items.
    new QMenuBar(nullptr);
#endif
}

void App::OnFrameworkInitializationCompleted()
{
    mainWindow = std::make_unique<MainWindow>(std::make_shared<NetworkTransport>());
    mainWindow->show();
}

} // namespace Lattix

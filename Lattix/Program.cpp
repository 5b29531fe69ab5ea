#include "Program.h"

#include "App.h"
#ifndef _WIN32
#include "CloseOnSignals.h"
#endif

#include "ToolkitStart.h"

#include "VyrFailure.h"
#include "VyrLibrary.h"
#include "VyrLogging.h"

#include <QMessageBox>

#include <cstdio>
#include <exception>
#include <string>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace Lattix {

namespace {

bool HasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The window cannot work without its eight outputs: say why, so that the program can end.
void ReportStartFailure(const std::exception& failure)
{
    const std::string message = std::string("Lattix cannot publish its eight outputs: ") + failure.what() +
                                "\nEach output needs a free port between NetworkPortStart and NetworkPortEnd"
                                " of the library's settings file.";
    libvyrnet::VyrLogging::Write(message + "\n" + libvyrnet::VyrFailure::Text(failure), "Lattix");
    std::fprintf(stderr, "%s\n", message.c_str());
    if (HasDisplay())
        QMessageBox::critical(nullptr, QStringLiteral("Lattix"), QString::fromStdString(message));
}

// Creates the window; false, once the failure is reported, when its outputs cannot be published.
bool TryStart(App& app)
{
    try {
        app.OnFrameworkInitializationCompleted();
        return true;
    } catch (const std::exception& failure) {
        ReportStartFailure(failure);
        return false;
    }
}

} // namespace

std::unique_ptr<App> Program::BuildAvaloniaApp(int& argc, char** argv)
{
    if (!Desktop::ToolkitStart::Begin("Lattix", argc, argv))
        return nullptr;
    // Qt chooses the windowing back-end for the running platform by itself (QT_QPA_PLATFORM
    // overrides it), and takes its own options from the arguments.
    auto app = std::make_unique<App>(argc, argv);
    Desktop::ToolkitStart::End();
    Desktop::ToolkitStart::UseInterFont(0);
    return app;
}

int Program::Main(int argc, char** argv)
{
#ifdef _WIN32
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
    std::unique_ptr<App> app = BuildAvaloniaApp(argc, argv);
    if (!app)
        return 1;
    app->Initialize();
#ifndef _WIN32
    // Before the window: a signal that comes while it is being made closes it once the loop runs.
    CloseOnSignals closeOnSignals;
#endif
    return TryStart(*app) ? app->exec() : 1;
}

} // namespace Lattix

int main(int argc, char** argv)
{
    // Ends the library after the window and its outputs are gone, with every log line written.
    libvyrnet::VyrLibrary library;
    return Lattix::Program::Main(argc, argv);
}

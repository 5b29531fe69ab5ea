#include "Program.h"

#include "App.h"

#include "VyrFailure.h"
#include "VyrLibrary.h"
#include "VyrLogging.h"

#include <QFontDatabase>
#include <QMessageBox>

#include <cstdio>
#include <exception>
#include <string>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace Lattix {

namespace {

// Qt's own diagnostics: warnings and worse to standard error, the rest dropped.
void WriteToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

void UseInterFont()
{
    QString family;
    for (const char* file : {":/fonts/Inter-Regular.otf", ":/fonts/Inter-Bold.otf"}) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        if (id >= 0 && family.isEmpty())
            family = QFontDatabase::applicationFontFamilies(id).value(0);
    }
    if (family.isEmpty())
        return;
    QFont font(family);
    QApplication::setFont(font);
}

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
    qInstallMessageHandler(WriteToolkitMessage);
    auto app = std::make_unique<App>(argc, argv);
    UseInterFont();
    return app;
}

int Program::Main(int argc, char** argv)
{
#ifdef _WIN32
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
    std::unique_ptr<App> app = BuildAvaloniaApp(argc, argv);
    app->Initialize();
    return TryStart(*app) ? app->exec() : 1;
}

} // namespace Lattix

int main(int argc, char** argv)
{
    // Ends the library after the window and its outputs are gone, with every log line written.
    libvyrnet::VyrLibrary library;
    return Lattix::Program::Main(argc, argv);
}

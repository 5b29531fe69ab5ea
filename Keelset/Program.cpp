#include "Program.h"

#include "App.h"

#include "VyrLibrary.h"

#include <QFont>
#include <QFontDatabase>

#include <cstdio>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace Keelset {

namespace {

// Qt's own diagnostics: warnings and worse to standard error, the rest dropped.
void WriteToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// Inter is built into the program, so the window looks the same where the font is not installed.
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
    font.setPixelSize(14);
    QApplication::setFont(font);
}

} // namespace

std::unique_ptr<App> Program::BuildAvaloniaApp(int& argc, char** argv)
{
    // Installed first, so that what Qt says while it picks its platform plug-in is kept too.
    qInstallMessageHandler(WriteToolkitMessage);
    // Qt chooses the windowing back-end for the running platform by itself (QT_QPA_PLATFORM
    // overrides it), and takes its own options from the arguments.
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
    app->OnFrameworkInitializationCompleted();
    return app->exec();
}

} // namespace Keelset

int main(int argc, char** argv)
{
    // Ends the library after the window is gone, with every log line written.
    libvyrnet::VyrLibrary library;
    return Keelset::Program::Main(argc, argv);
}

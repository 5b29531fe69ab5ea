#include "ToolkitStart.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Desktop {

namespace {

std::atomic<const char*> startingProgram{nullptr};

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void SayThereIsNoDisplay(const char* program, const char* why)
{
    std::fprintf(stderr,
                 "%s needs a graphical display to show its window, and %s.\n"
                 "Start it in a desktop session (DISPLAY or WAYLAND_DISPLAY name the display), or over ssh "
                 "with X forwarding (ssh -X).\n",
                 program, why);
}

// Warnings and worse to standard error, the rest dropped. A fatal failure while the application
// object is being made is the platform plug-in failing to reach a display: Qt's own text would
// suggest reinstalling, and abort.
void WriteToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    const char* program = startingProgram.load();
    if (type == QtFatalMsg && program) {
        const std::string why = "Qt could not open the one named (DISPLAY=" + Variable("DISPLAY") +
                                ", WAYLAND_DISPLAY=" + Variable("WAYLAND_DISPLAY") + "; its messages above say why)";
        SayThereIsNoDisplay(program, why.c_str());
        // Nothing has started that would need ending: no window, no thread of the program's.
        std::_Exit(1);
    }
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

bool PlatformChosen(int argc, char** argv)
{
    if (!Variable("QT_QPA_PLATFORM").empty())
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

} // namespace

bool ToolkitStart::Begin(const char* program, int argc, char** argv)
{
    // Installed first, so that what Qt says while it picks its platform plug-in is kept too.
    qInstallMessageHandler(WriteToolkitMessage);
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    if (!PlatformChosen(argc, argv) && Variable("DISPLAY").empty() && Variable("WAYLAND_DISPLAY").empty()) {
        SayThereIsNoDisplay(program, "none is named: DISPLAY and WAYLAND_DISPLAY are empty");
        return false;
    }
#else
    (void)argc;
    (void)argv;
#endif
    startingProgram = program;
    return true;
}

void ToolkitStart::End()
{
    startingProgram = nullptr;
}

void ToolkitStart::UseInterFont(int pixelSize)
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
    if (pixelSize > 0)
        font.setPixelSize(pixelSize);
    QApplication::setFont(font);
}

} // namespace Desktop

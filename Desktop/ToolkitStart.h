#pragma once

namespace Desktop {

// What both desktop programs do around the making of their application object: Qt's diagnostics to
// standard error, a plain error (exit code 1) instead of Qt's abort when there is no graphical
// display to show a window on, and the Inter font built into the program. Main thread only.
class ToolkitStart {
public:
    // Installs the diagnostics. False, once the user has been told on standard error, when no
    // graphical display is named at all; a platform that the environment (QT_QPA_PLATFORM) or the
    // arguments (-platform) choose is left to Qt.
    static bool Begin(const char* program, int argc, char** argv);
    // Called once the application object exists; until then a fatal failure of Qt's is taken for a
    // display that cannot be reached, and ends the program with exit code 1.
    static void End();
    // The Inter font built into the program as the application's font, so that the windows look the
    // same where the font is not installed; a pixel size of 0 keeps Qt's default size.
    static void UseInterFont(int pixelSize);
};

} // namespace Desktop

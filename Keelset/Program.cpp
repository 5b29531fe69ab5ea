#include "Program.h"

#include "App.h"

#include "ToolkitStart.h"

#include "VyrLibrary.h"

#ifdef _WIN32
#include <objbase.h>
#endif

namespace Keelset {

std::unique_ptr<App> Program::BuildAvaloniaApp(int& argc, char** argv)
{
    if (!Desktop::ToolkitStart::Begin("Keelset", argc, argv))
        return nullptr;
    // Qt chooses the windowing back-end for the running platform by itself (QT_QPA_PLATFORM
    // overrides it), and takes its own options from the arguments.
    auto app = std::make_unique<App>(argc, argv);
    Desktop::ToolkitStart::End();
    Desktop::ToolkitStart::UseInterFont(14);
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

#pragma once

#include <memory>

namespace Lattix {

class App;

// The process entry: prepares the main thread, builds the application and runs it.
class Program {
public:
    static int Main(int argc, char** argv);

    // The application with its platform, its font and its diagnostics configured; none, once the
    // user has been told, when there is no graphical display.
    static std::unique_ptr<App> BuildAvaloniaApp(int& argc, char** argv);
};

} // namespace Lattix

#pragma once

// What the registry's fuzz targets set up once: no log file, and a storage folder that does not
// exist, so no settings file gives a registry made here a discovery server to connect to.
#include "VyrLogging.h"

#include <stdlib.h>

namespace vyrfuzz {

inline void QuietRegistryWithoutServer()
{
    libvyrnet::VyrLogging::SetFilename("");
    setenv("VYR_STORAGE_PATH", "/nonexistent/vyr-fuzz", 1);
}

} // namespace vyrfuzz

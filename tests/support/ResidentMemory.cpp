#include "ResidentMemory.h"

#include <fstream>
#include <string>

namespace vyrtest {

int64_t ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            int64_t kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return 0;
}

} // namespace vyrtest

#include "ResidentMemory.h"

#include <fstream>
#include <string>

namespace vyrtest {

int64_t ProcessStatus(std::string_view key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            int64_t value = 0;
            status >> value;
            return value;
        }
        std::getline(status, word);
    }
    return 0;
}

} // namespace vyrtest

#pragma once

#include "VyrBase.h"

#include <chrono>

namespace libvyrnet {

// Paces one media stream of a sender; started when it is made.
class VyrClock : public VyrBase {
public:
    explicit VyrClock(bool audio) : IsAudio(audio), Started(std::chrono::steady_clock::now()) {}

    const bool IsAudio;
    const std::chrono::steady_clock::time_point Started;
};

} // namespace libvyrnet

#pragma once

#include <cstdint>

// 0 idle (also after a cancel), 1 running, 2 finished, 3 failed.
enum ZVKTimelineGeneratorState : std::uint64_t {
    ZVKTimelineGeneratorStateIdle = 0,
    ZVKTimelineGeneratorStateRunning = 1,
    ZVKTimelineGeneratorStateFinished = 2,
    ZVKTimelineGeneratorStateFailed = 3,
};

#pragma once

#include <cstdint>

namespace kalvo {

// When a captured block was taken: its first frame's position in the capture stream and the
// monotonic clock reading for it.
struct AudioTime {
    int64_t sampleTime = 0;
    double sampleRateHz = 0;
    uint64_t hostTimeNs = 0;
};

} // namespace kalvo

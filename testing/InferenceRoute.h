#pragma once

// The backend the automatic route takes for a model the lowering takes, on this processor, by the
// name its sessions give: what a test of the default options expects.
#include "platform/ml/DnnlSession.h"

#include <string>

namespace testing_support {

inline std::string automaticRoute(platform::ml::Precision precision)
{
    const std::string name = platform::ml::DnnlSession::preferredFor(precision) ? "oneDNN" : "XNNPACK";
    return precision == platform::ml::Precision::Int8 ? name + " int8" : name;
}

} // namespace testing_support

#pragma once

// What a oneDNN session's sources share: its errors, the forms values are held in, and the model as
// its sessions share it.

#include "platform/ml/ConvolutionPlan.h"
#include "platform/ml/OnnxModel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

namespace platform::ml::onednn {

inline constexpr const char* errorDomain = "platform.ml.DnnlSession";

inline Error dnnlError(int64_t code, const std::string& what)
{
    return Error { errorDomain, code, QString::fromStdString(what) };
}

using DataType = dnnl::memory::data_type;

// How a value is held: f32, or u8 / s8 standing for `scale` times the integer.
struct Form {
    DataType type = DataType::f32;
    float scale = 1;
    bool int8() const { return type != DataType::f32; }
    bool operator==(const Form&) const = default;
};

// What a session and its siblings share: the plan, each value's int8 form, the filters as
// quantised once and as packed for the primitives (each layout once, whichever session packed it).
struct SharedModel {
    std::shared_ptr<const OnnxModel> model;
    ConvolutionPlan plan;
    bool int8 = false;
    dnnl::engine engine;
    // Int8: per value, the form an int8 step reads or writes it in (type f32 where it has none).
    std::vector<Form> quantised;
    // Per step, Int8: the filter in the plan's layout (OHWI, by group) in s8, a scale per output
    // channel, and the bias in the accumulator's units.
    struct Filter {
        std::vector<int8_t> weights;
        std::vector<float> scales;
        std::vector<float> bias;
    };
    std::vector<Filter> filters;
    // Per step: the bias as the primitives read it (none without one) and the packed filters.
    std::vector<dnnl::memory> bias;
    std::mutex packedMutex;
    std::vector<std::vector<dnnl::memory>> packed;
};

} // namespace platform::ml::onednn

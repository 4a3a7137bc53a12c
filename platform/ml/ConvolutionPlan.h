#pragma once

#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/OnnxModel.h"

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {

// The ONNX graph as a list of operations over NHWC values, independent of the batch, as both
// inference routes (XnnpackSession, DnnlSession) run it: convolutions with OHWI filters (BatchNorm
// already folded), channel concats feeding convolutions turned into partial convolutions summed by
// adds (or, joining model inputs, made as the inputs are copied in), activations fused into their
// producer.
struct ConvolutionPlan {
    // Error codes the lowering and both routes report: a graph the lowering does not take (the
    // caller may fall back), an int8 session whose manifest lacks a value's activation scale, an
    // int8 session over weights holding NaN or infinity.
    static constexpr int64_t unsupportedGraph = 10;
    static constexpr int64_t missingScales = 11;
    static constexpr int64_t nonFiniteWeights = 12;

    enum class Op { Convolution, Deconvolution, Add, Clamp, LeakyRelu, Sigmoid };
    struct Step {
        Op op;
        std::vector<int> inputs; // value indices
        int output = -1;
        float outputMin = -std::numeric_limits<float>::infinity();
        float outputMax = std::numeric_limits<float>::infinity();
        // Convolutions: pads top, right, bottom, left; kernel, stride, dilation (h, w); adjustment.
        std::array<uint32_t, 4> pads {};
        std::array<uint32_t, 2> kernel {}, stride { 1, 1 }, dilation { 1, 1 }, adjustment {};
        uint32_t groups = 1;
        size_t groupInputChannels = 0, groupOutputChannels = 0;
        const float* filter = nullptr; // OHWI
        const float* bias = nullptr; // may be null
        float slope = 0; // LeakyRelu
    };
    struct Value {
        std::string name;
        int64_t channels = 0, height = 0, width = 0; // per batch item
        int externalInput = -1; // index into the model's inputs
        int externalOutput = -1; // index into the model's outputs
        // A channel concat of model inputs: their values, in order. It is made while the inputs are
        // copied in, so a convolution reading it reads one value.
        std::vector<int> joins;
        // A joined value read by one convolution only holds, in each pixel, the pixels of its row
        // that convolution's kernel reads: pixel x holds source columns x * columnStride -
        // columnPad + k * columnStep for k < columns (zero beyond the edges), and `channels` and
        // `width` count what it holds. The convolution's kernel is then one column wide: its
        // indirection, a pointer per output pixel and kernel tap, takes `columns` times less memory.
        int64_t columns = 1, columnStride = 1, columnStep = 1, columnPad = 0;
    };
    std::vector<Value> values;
    std::vector<Step> steps;
    // Storage for filters and biases, shared by the copies of a plan (the sessions of one model).
    std::shared_ptr<std::deque<std::vector<float>>> weights = std::make_shared<std::deque<std::vector<float>>>();
};

// Lowers the model or says which node it cannot take (code ConvolutionPlan::unsupportedGraph).
Result<ConvolutionPlan> lowerToPlan(const OnnxModel& model);
// lowerToPlan, with the model's declared output shapes checked against the plan's.
Result<ConvolutionPlan> lowerChecked(const OnnxModel& model);

} // namespace platform::ml

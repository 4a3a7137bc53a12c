#pragma once

#include "platform/ml/InferenceSession.h"
#include "platform/ml/OnnxModel.h"

#include <memory>
#include <string>

namespace platform::ml {

// The lowered plan (see ConvolutionPlan.h) run on oneDNN's convolutions, in NHWC. In int8 the
// activations are u8 (values that cannot go below zero) or s8, with one scale each from the
// manifest, and the filters s8 with a scale per output channel; a residual add or the sum of a
// split concat is folded into the convolution that produces one of its terms. oneDNN picks its
// kernels for the processor at run time: u8 x s8 products summed in pairs before widening with
// AVX2 or AVX-512, VNNI or AMX where the processor has them.
class DnnlSession {
public:
    // The instruction set oneDNN's kernels use on this processor ("avx2", "avx512_core_vnni", ...).
    static std::string isaName();
    // Whether it sums u8 x s8 products into 32 bits in one instruction (VNNI or AMX). Without, a
    // pair of products is summed in 16 bits first, which saturates unless the filters keep to 7 bits.
    static bool hasVnni();
    // Whether oneDNN is the faster route for a precision on this processor, by the kernels each
    // library has for its instruction set: from AVX2 up oneDNN's convolutions are made for each
    // layer's shape, and in int8 it multiplies u8 by s8 summing pairs in 16 bits (or, with VNNI,
    // four into 32) where XNNPACK widens to 16 bits first. `why` says so for the log.
    static bool preferredFor(Precision precision, std::string* why = nullptr);

    // Error codes besides ConvolutionPlan's (unsupportedGraph, missingScales, nonFiniteWeights).
    static constexpr int64_t notAvailable = 30; // the library refuses the processor or a step

    static Result<std::unique_ptr<InferenceSession>> create(
        std::shared_ptr<const OnnxModel> model, const ModelManifest& manifest, const SessionOptions& options);
};

} // namespace platform::ml

/*
 * Turns a model into a session that runs on oneDNN, and tells which kernels the processor offers.
 * The processor queries all rest on one cached instruction set, and int8 depends on them, since
 * quantiseModel is told whether VNNI is there. create lowers the model to a plan, fills one
 * SharedModel with the engine, the int8 filters and the biases, and hands it to a GraphSession,
 * whose preparation must succeed before the float weights may go.
 */
#include "platform/ml/DnnlSession.h"

#include "platform/ml/ConvolutionPlan.h"
#include "platform/ml/DnnlGraphSession.h"
#include "platform/ml/DnnlQuantise.h"

namespace platform::ml {

using onednn::dnnlError;

namespace {

dnnl_cpu_isa_t effectiveIsa()
{
    static const dnnl_cpu_isa_t isa = dnnl_get_effective_cpu_isa();
    return isa;
}

// Whether `isa` includes all of `wanted`'s instructions (the values are bit sets).
bool covers(dnnl_cpu_isa_t isa, dnnl_cpu_isa_t wanted)
{
    // All of the wanted bits must be there, not just some: oneDNN gives avx2 the value 0x7 and
    // avx2_vnni 0xf, so on an AVX2 processor 0x7 & 0xf is 0x7, which is not 0xf, and VNNI is
    // denied.
    return (unsigned(isa) & unsigned(wanted)) == unsigned(wanted);
}

} // namespace

std::string DnnlSession::isaName()
{
    switch (effectiveIsa()) {
    case dnnl_cpu_isa_sse41:
        return "sse41";
    case dnnl_cpu_isa_avx:
        return "avx";
    case dnnl_cpu_isa_avx2:
        return "avx2";
    case dnnl_cpu_isa_avx2_vnni:
        return "avx2_vnni";
    case dnnl_cpu_isa_avx512_core:
        return "avx512_core";
    case dnnl_cpu_isa_avx512_core_vnni:
        return "avx512_core_vnni";
    case dnnl_cpu_isa_avx512_core_bf16:
        return "avx512_core_bf16";
    case dnnl_cpu_isa_avx512_core_amx:
        return "avx512_core_amx";
    default:
        return "isa " + std::to_string(unsigned(effectiveIsa()));
    }
}

bool DnnlSession::hasVnni()
{
    // Neither of these two sets includes the other, so both are asked for; the bf16 and AMX sets
    // contain the first.
    return covers(effectiveIsa(), dnnl_cpu_isa_avx512_core_vnni) || covers(effectiveIsa(), dnnl_cpu_isa_avx2_vnni);
}

bool DnnlSession::preferredFor(Precision precision, std::string* why)
{
    const bool avx2 = covers(effectiveIsa(), dnnl_cpu_isa_avx2);
    if (why) {
        if (!avx2)
            *why = "oneDNN has no AVX2 kernels here (" + isaName() + ")";
        else if (precision != Precision::Int8)
            *why = "oneDNN's " + isaName()
                + " convolutions, made for each layer's shape, where XNNPACK packs every layer into one matrix product";
        else if (hasVnni())
            *why = "oneDNN's " + isaName()
                + " kernels sum u8 x s8 products into 32 bits in one instruction (VNNI), which XNNPACK's have not";
        else
            *why = "oneDNN's " + isaName()
                + " kernels multiply u8 by s8 and sum pairs in 16 bits, twice the products a step of XNNPACK's, which "
                  "widen to 16 bits first";
    }
    return avx2;
}

Result<std::unique_ptr<InferenceSession>> DnnlSession::create(
    std::shared_ptr<const OnnxModel> model, const ModelManifest& manifest, const SessionOptions& options)
{
    auto plan = lowerChecked(*model);
    if (!plan)
        return plan.error();
    auto shared = std::make_shared<onednn::SharedModel>();
    shared->model = model;
    shared->plan = std::move(plan.value());
    shared->int8 = options.precision == Precision::Int8;
    try {
        shared->engine = dnnl::engine(dnnl::engine::kind::cpu, 0);
        if (shared->int8) {
            // Must come before the loop below, which reads each step's quantised bias from
            // shared->filters.
            auto quantised = onednn::quantiseModel(*shared, manifest, hasVnni());
            if (!quantised)
                return quantised.error();
        }
        const auto& steps = shared->plan.steps;
        shared->bias.resize(steps.size());
        shared->packed.resize(steps.size());
        for (size_t s = 0; s < steps.size(); ++s) {
            const auto& step = steps[s];
            const int64_t outChannels = int64_t(step.groups * step.groupOutputChannels);
            const dnnl::memory::desc desc({ outChannels }, onednn::DataType::f32, dnnl::memory::format_tag::x);
            // These memories only point at the numbers and copy nothing, so the bias buffers must
            // stay in place as long as the memories are used. A step without a bias keeps an empty
            // memory.
            if (shared->int8 && !shared->filters[s].bias.empty())
                shared->bias[s] = dnnl::memory(desc, shared->engine, shared->filters[s].bias.data());
            else if (!shared->int8 && step.bias)
                shared->bias[s] = dnnl::memory(desc, shared->engine, const_cast<float*>(step.bias));
        }
    } catch (const dnnl::error& error) {
        // With the automatic backend, this code is what sends the model on to XNNPACK.
        return dnnlError(notAvailable, model->fileName() + ": oneDNN does not run here (" + error.what() + ")");
    }
    auto session = std::make_unique<onednn::GraphSession>(shared, options);
    auto prepared = session->prepare(1);
    if (!prepared)
        return prepared.error();
    // The filters are packed for the primitives: int8 sessions keep only their quantised copy.
    if (shared->int8) {
        // Only int8 may drop these: its bias memories point into shared->filters, while those of
        // an fp32 session point at step.bias itself.
        for (auto& step : shared->plan.steps) {
            step.filter = nullptr;
            step.bias = nullptr;
        }
        shared->plan.weights.reset();
    }
    return std::unique_ptr<InferenceSession>(std::move(session));
}

} // namespace platform::ml

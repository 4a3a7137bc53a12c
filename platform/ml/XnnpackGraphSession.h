#pragma once

// The session XnnpackSession makes: a lowered plan built into XNNPACK runtimes, one per batch size.

#include "platform/ml/ConvolutionPlan.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelManifest.h"
#include "platform/ml/OnnxModel.h"

#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pthreadpool.h>
#include <xnnpack.h>

namespace platform::ml::xnnpack {

inline constexpr const char* errorDomain = "platform.ml.XnnpackSession";

inline Error xnnError(int64_t code, const std::string& what)
{
    return Error { errorDomain, code, QString::fromStdString(what) };
}

struct SubgraphDeleter {
    void operator()(xnn_subgraph_t subgraph) const { xnn_delete_subgraph(subgraph); }
};
struct RuntimeDeleter {
    void operator()(xnn_runtime_t runtime) const { xnn_delete_runtime(runtime); }
};
struct PoolDeleter {
    void operator()(pthreadpool_t pool) const { pthreadpool_destroy(pool); }
};

// How a session runs its plan: float32, int8 with calibrated scales, or float32 with every
// intermediate value exposed so a calibration pass can read its range.
enum class Mode { Fp32, Int8, Calibrate };

struct Quantisation {
    float scale = 0;
    int32_t zeroPoint = 0;
};

class GraphSession final : public InferenceSession {
public:
    GraphSession(
        std::shared_ptr<const OnnxModel> model, ConvolutionPlan plan, const SessionOptions& options, Mode mode);

    const std::vector<TensorDesc>& inputs() const override { return m_model->inputs(); }
    const std::vector<TensorDesc>& outputs() const override { return m_model->outputs(); }
    std::string_view backendName() const override { return m_mode == Mode::Int8 ? "XNNPACK int8" : "XNNPACK"; }

    // Int8: takes each value's scale from `scales` and quantises the filters once.
    Result<void> quantise(const ModelManifest& manifest);
    Result<void> prepare(int64_t batch);
    Result<void> run(std::span<const Tensor> in, std::span<Tensor> out) override;
    Result<std::unique_ptr<InferenceSession>> sibling(const SessionOptions& options) override;
    void onEachThread(const std::function<void(size_t index)>& task) override;

    // Calibrate: the range of every value over the runs so far.
    const std::vector<std::pair<float, float>>& ranges() const { return m_ranges; }
    const ConvolutionPlan& plan() const { return m_plan; }

private:
    struct ArenaDeleter {
        void operator()(std::byte* bytes) const { std::free(bytes); }
    };
    struct Runtime {
        std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime;
        std::map<uint32_t, std::vector<float>> staging; // NHWC copies of multi-channel externals
        std::map<uint32_t, std::vector<int8_t>> staging8; // joined inputs quantised as they are copied
        // The intermediate values, laid out by lifetime in one block: XNNPACK's own layout keeps
        // nearly three times the memory the values alive at once need.
        std::unique_ptr<std::byte, ArenaDeleter> arena;
        std::vector<xnn_external_value> placed; // pointers into `arena`
    };
    // A convolution's int8 filter (per output channel, or one scale for a deconvolution: this
    // XNNPACK has no per-channel int8 deconvolution) and its int32 bias.
    struct QuantisedFilter {
        std::vector<int8_t> filter;
        std::vector<float> filterScales;
        std::vector<int32_t> bias;
        std::vector<float> biasScales;
    };

    // The model's inputs, its outputs, then one per value of the plan (the intermediate values are
    // given to XNNPACK as memory of the session's own).
    uint32_t externalIds() const { return uint32_t(inputs().size() + outputs().size() + m_plan.values.size()); }
    uint32_t valueId(size_t value) const { return uint32_t(inputs().size() + outputs().size() + value); }
    Result<Runtime> build(int64_t batch, pthreadpool_t pool);
    Result<void> prepareLanes();
    Result<void> runOn(Runtime& runtime, std::vector<xnn_external_value>& externals, std::span<const Tensor> in,
        std::span<Tensor> out, int64_t first, int64_t batch);
    bool int8Step(size_t step) const { return m_mode == Mode::Int8 && m_int8Steps[step]; }
    bool quantisedWhenJoined(size_t value) const;
    // The XNNPACK node a step is defined as, with its types (see XnnpackFoldingCheck.h).
    std::string_view nodeKind(size_t step) const;
    Result<void> defineStep(
        xnn_subgraph_t subgraph, size_t index, const std::vector<uint32_t>& inputIds, uint32_t output);

    std::shared_ptr<const OnnxModel> m_model;
    ConvolutionPlan m_plan;
    int m_maxBatch;
    Mode m_mode;
    std::unique_ptr<pthreadpool, PoolDeleter> m_pool;
    std::map<int64_t, Runtime> m_runtimes;
    std::vector<xnn_external_value> m_externals;
    // Batches run frame by frame on lanes: single-threaded runtimes, one per thread.
    size_t m_laneCount = 0;
    std::vector<Runtime> m_lanes;
    std::vector<std::vector<xnn_external_value>> m_laneExternals;
    std::vector<Quantisation> m_quantisation; // per value, Int8
    std::shared_ptr<const std::vector<QuantisedFilter>> m_filters; // per step, Int8; shared with siblings
    std::vector<bool> m_int8Steps; // per step, Int8: false for steps that stay fp32
    std::vector<bool> m_read; // per value: whether a step reads it (a model input may only be joined)
    std::vector<std::pair<float, float>> m_ranges; // per value, Calibrate
};

} // namespace platform::ml::xnnpack

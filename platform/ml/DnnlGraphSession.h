#pragma once

// The session DnnlSession makes: a lowered plan built into a program of oneDNN primitives over
// one block of memory, one program per batch size.

#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelManifest.h"
#include "platform/ml/OnnxModel.h"
#include "platform/ml/XnnpackLowering.h"

#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <span>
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
    XnnpackPlan plan;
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

// One run's worth of primitives for a batch size, in order, over the buffers of `arena`.
class Program {
public:
    // Builds the plan for `batch` items with primitives made for `threads` threads.
    static Result<std::unique_ptr<Program>> build(SharedModel& shared, int64_t batch, int threads);

    // The model's tensors (NCHW float32), already checked against the model.
    Result<void> run(dnnl::stream& stream, const std::vector<TensorDesc>& inputs,
        const std::vector<TensorDesc>& outputs, std::span<const Tensor> in, std::span<Tensor> out);

    struct Op {
        enum class Kind { Primitive, Copy, StageJoined, Input, Output };
        Kind kind = Kind::Primitive;
        dnnl::primitive primitive;
        std::vector<std::pair<int, int>> buffers; // (DNNL_ARG_*, buffer); Copy: (0, from), (1, to)
        std::vector<std::pair<int, dnnl::memory>> fixed; // weights and bias
        std::vector<int> reads; // buffers read, besides those it writes over (sum post-ops)
        int written = -1; // the buffer it writes
        int value = -1; // StageJoined: the joined value; Input / Output: the plan's value
        dnnl::memory external; // Input / Output: the model's tensor, its pointer set per run
        std::unordered_map<int, dnnl::memory> args; // made once the buffers are placed
    };
    struct Buffer {
        dnnl::memory::desc desc;
        int value = -1;
        Form form;
        int continues = -1; // the buffer whose bytes it may take over (see ArenaPlan)
        dnnl::memory memory;
    };

private:
    friend class ProgramBuilder;
    SharedModel* m_shared = nullptr;
    int64_t m_batch = 1;
    std::vector<Op> m_ops;
    std::vector<Buffer> m_buffers;
    struct ArenaDeleter {
        void operator()(std::byte* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<std::byte, ArenaDeleter> m_arena;
    std::unique_ptr<std::byte, ArenaDeleter> m_scratchpad;
    dnnl::memory m_scratchpadMemory;
};

class GraphSession final : public InferenceSession {
public:
    GraphSession(std::shared_ptr<SharedModel> shared, const SessionOptions& options);

    const std::vector<TensorDesc>& inputs() const override { return m_shared->model->inputs(); }
    const std::vector<TensorDesc>& outputs() const override { return m_shared->model->outputs(); }
    std::string_view backendName() const override { return m_shared->int8 ? "oneDNN int8" : "oneDNN"; }
    Result<void> prepare(int64_t batch);
    Result<void> run(std::span<const Tensor> in, std::span<Tensor> out) override;
    Result<std::unique_ptr<InferenceSession>> sibling(const SessionOptions& options) override;
    void onEachThread(const std::function<void(size_t index)>& task) override;

private:
    std::shared_ptr<SharedModel> m_shared;
    int m_threads;
    int m_maxBatch;
    dnnl::stream m_stream;
    std::map<int64_t, std::unique_ptr<Program>> m_programs;
};

// The forms of the plan's values in int8 from the manifest (see SharedModel::quantised), and the
// filters quantised, a scale per output channel. Without VNNI (see DnnlSession::hasVnni) a pair of
// u8 x s8 products is summed in 16 bits, which two products of 255 and 127 overflow: filters
// reading u8 are scaled so that no two weights summed so come to more than 128.
Result<void> quantiseModel(SharedModel& shared, const ModelManifest& manifest, bool vnni);
// One output channel's filter (`row`, input channels innermost, `channels` of them) into `weights`;
// its scale. `pairs`: no two weights of neighbouring channels (0 and 1, 2 and 3, ... of a tap) come
// to more than 128 together.
float quantiseFilterRow(std::span<const float> row, size_t channels, bool pairs, std::span<int8_t> weights);

// The threads oneDNN's parallel regions take on the calling thread from now on (OpenMP's setting,
// one per thread); its previous value.
int setCallerThreads(int threads);
// `task` once on each of `threads` threads of the calling thread's OpenMP team, at once.
void onEachOmpThread(int threads, const std::function<void(size_t index)>& task);

} // namespace platform::ml::onednn

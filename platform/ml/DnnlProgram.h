#pragma once

// The program a oneDNN session runs for a batch size: the plan built into oneDNN primitives over
// one block of memory (see DnnlProgramBuilder.h).

#include "platform/ml/DnnlSharedModel.h"
#include "platform/ml/InferenceSession.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::ml::onednn {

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

} // namespace platform::ml::onednn

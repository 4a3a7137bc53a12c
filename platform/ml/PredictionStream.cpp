/*
 * Runs one prediction in the calling thread: it wraps the inputs' storage in tensors, sizes the
 * outputs from the session's descriptions and lets the session fill them.
 */
#include "platform/ml/PredictionStream.h"

namespace platform::ml {

Result<Features> predict(InferenceSession& session, const Features& inputs)
{
    const int64_t batch = inputs.empty() ? 1 : inputs.front().shape[0];
    std::vector<Tensor> in;
    for (const auto& input : inputs) {
        // The session only reads its inputs.
        in.push_back(
            Tensor { input.name, std::span(const_cast<float*>(input.data.data()), input.data.size()), input.shape });
    }
    Features outputs;
    for (const auto& desc : session.outputs()) {
        NamedTensor output;
        output.name = desc.name;
        output.shape.fill(1);
        int64_t count = 1;
        // Dimension 0 takes the inputs' batch, and dimensions past the rank stay 1: a described
        // {-1, 10} at batch 4 gives {4, 10, 1, 1} and 40 values.
        for (size_t d = 0; d < desc.shape.size() && d < 4; ++d) {
            output.shape[d] = d == 0 ? batch : desc.shape[d];
            if (output.shape[d] < 0)
                return Error { "platform.ml.InferenceSession", 2,
                    QString::fromStdString("output \"" + desc.name + "\" has a free size") };
            count *= output.shape[d];
        }
        output.data.resize(size_t(count));
        outputs.push_back(std::move(output));
    }
    // These tensors point into the storage of `outputs`, so they are made only after it has
    // stopped growing.
    std::vector<Tensor> out;
    for (auto& output : outputs)
        out.push_back(Tensor { output.name, output.data, output.shape });
    auto ran = session.run(in, out);
    if (!ran)
        return ran.error();
    return outputs;
}

} // namespace platform::ml

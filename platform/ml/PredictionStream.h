#pragma once

#include "platform/core/Async.h"
#include "platform/core/Channel.h"
#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {

// A named input or output with its own storage.
struct NamedTensor {
    std::string name;
    std::vector<float> data;
    std::array<int64_t, 4> shape {};
};
using Features = std::vector<NamedTensor>;

// One prediction: outputs are sized from the model's declared shapes at the inputs' batch.
Result<Features> predict(InferenceSession& session, const Features& inputs);

// A model over a stream of input feature sets. Predictions run on the thread that consumes the
// inputs (the owner's); the stream keeps the session alive and stops when it is destroyed. An
// error that ends the input stream ends the output stream too.
template <class T> class PredictionStream {
public:
    const Channel<T>& output() const { return m_output; }

private:
    template <class U>
    friend PredictionStream<U> makePredictionStream(Channel<Features>, std::shared_ptr<InferenceSession>);

    Channel<T> m_output;
    std::shared_ptr<TaskHandle> m_task = std::make_shared<TaskHandle>();
};

namespace detail {

template <class T>
QCoro::Task<> pumpPredictions(
    CancelToken token, Channel<Features> inputs, Channel<T> output, std::shared_ptr<InferenceSession> session)
{
    try {
        while (true) {
            auto next = inputs.next(token);
            std::optional<Features> item = co_await std::move(next);
            if (!item)
                break;
            Result<Features> result = predict(*session, *item);
            if constexpr (std::is_same_v<T, Result<Features>>) {
                output.send(std::move(result));
            } else if constexpr (std::is_same_v<T, Features>) {
                if (result.ok())
                    output.send(std::move(result.value()));
            } else {
                if (!result.ok()) {
                    output.finishWithError(ErrorException(result.error()));
                    co_return;
                }
                output.send(std::optional<Features>(std::move(result.value())));
            }
        }
        output.finish();
    } catch (const CancellationError&) {
        output.finish();
    } catch (...) {
        output.finish(std::current_exception());
    }
}

} // namespace detail

template <class T>
PredictionStream<T> makePredictionStream(Channel<Features> inputs, std::shared_ptr<InferenceSession> session)
{
    PredictionStream<T> stream;
    stream.m_task->start(detail::pumpPredictions<T>, inputs, stream.m_output, std::move(session));
    return stream;
}

// Each input becomes its prediction or the prediction's error; the stream never fails because
// of a prediction.
inline PredictionStream<Result<Features>> predictionResults(
    Channel<Features> inputs, std::shared_ptr<InferenceSession> session)
{
    return makePredictionStream<Result<Features>>(std::move(inputs), std::move(session));
}

// Each input becomes its prediction; inputs whose prediction fails are dropped.
inline PredictionStream<Features> successfulPredictions(
    Channel<Features> inputs, std::shared_ptr<InferenceSession> session)
{
    return makePredictionStream<Features>(std::move(inputs), std::move(session));
}

// Each input becomes its prediction (always present); the first failing prediction ends the
// stream with its error (an ErrorException).
inline PredictionStream<std::optional<Features>> predictionsFailingOnError(
    Channel<Features> inputs, std::shared_ptr<InferenceSession> session)
{
    return makePredictionStream<std::optional<Features>>(std::move(inputs), std::move(session));
}

} // namespace platform::ml

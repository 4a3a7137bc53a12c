/*
 * Runs three inputs, the middle one of a shape the model refuses, through three stream wrappers
 * that differ in what a failed prediction does to the rest. predictionResults delivers an outcome
 * per input, successfulPredictions leaves the failed one out, and predictionsFailingOnError ends
 * the stream with an exception. All three use one shared session, so a refusal must not spoil it
 * for later inputs.
 */
#include "platform/ml/ModelStore.h"
#include "platform/ml/PredictionStream.h"
#include "testing/CoroutineRunner.h"

#include <gtest/gtest.h>

using namespace platform::ml;

namespace {

std::shared_ptr<InferenceSession> refusalModel()
{
    auto file = ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "refuse" }).resolve("concat_add");
    EXPECT_TRUE(file.ok());
    auto opened = open(file.value(), SessionOptions {});
    EXPECT_TRUE(opened.ok());
    return std::shared_ptr<InferenceSession>(std::move(opened.value()));
}

// Two good inputs around one of the wrong shape.
platform::Channel<Features> inputs()
{
    platform::Channel<Features> channel;
    for (int64_t width : { 8, 5, 8 })
        channel.send(
            Features { NamedTensor { "x", std::vector<float>(size_t(3 * 8 * width), 0.5f), { 1, 3, 8, width } } });
    // Marks the end, without which a reader would keep waiting for more input.
    channel.finish();
    return channel;
}

// Reports an exception through the pointer instead of letting it out, so the items received before
// it are still returned.
template <class T> QCoro::Task<std::vector<T>> drain(platform::Channel<T> channel, std::exception_ptr* error)
{
    std::vector<T> items;
    try {
        while (true) {
            auto next = channel.next();
            auto item = co_await std::move(next);
            if (!item)
                break;
            items.push_back(std::move(*item));
        }
    } catch (...) {
        *error = std::current_exception();
    }
    co_return items;
}

} // namespace

TEST(PredictionStream, ThreeWaysToMeetAFailingPrediction)
{
    auto session = refusalModel();
    ASSERT_TRUE(session);

    std::exception_ptr error;
    auto results = predictionResults(inputs(), session);
    auto all = testing_support::runTask(drain(results.output(), &error));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0].ok());
    EXPECT_FALSE(all[1].ok());
    EXPECT_TRUE(all[2].ok());
    ASSERT_TRUE(all[0].ok());
    EXPECT_EQ(all[0].value()[0].name, "y");
    EXPECT_EQ(all[0].value()[0].data.size(), 8u * 8 * 8);
    EXPECT_FALSE(error);

    auto successful = successfulPredictions(inputs(), session);
    EXPECT_EQ(testing_support::runTask(drain(successful.output(), &error)).size(), 2u);
    EXPECT_FALSE(error);

    auto failing = predictionsFailingOnError(inputs(), session);
    auto before = testing_support::runTask(drain(failing.output(), &error));
    // Only the first result arrives; the good third input yields nothing after the failure.
    EXPECT_EQ(before.size(), 1u);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), platform::ErrorException);
}

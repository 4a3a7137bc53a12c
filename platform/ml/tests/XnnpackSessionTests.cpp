/*
 * Tests which backend and precision a session ends up with, and that its output agrees with a
 * reference session. The helpers resolve a model, open it, fill its inputs from a seed and run it,
 * so two sessions given the same seed and batch compute on the same numbers. The fp32 tests
 * compare against OpenCV DNN and cover threads, fallback and the batch limit. The int8 tests first
 * calibrate on an fp32 session, put the ranges into the file's manifest and only then open the
 * session under test, since the manifest decides whether int8 can run.
 */
#include "platform/ml/ConvolutionPlan.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"
#include "platform/ml/OnnxModel.h"
#include "platform/ml/WorkerPool.h"
#include "testing/InferenceRoute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

using namespace platform::ml;

namespace {

// The build defines the directory. Models under "good" are expected to lower, those under "refuse"
// are not.
const std::filesystem::path modelsDir = KALVO_TEST_MODELS_DIR;

// A model that does not resolve is recorded as a failure and comes back as an empty ModelFile; the
// test itself goes on.
ModelFile model(const std::string& folder, const std::string& name)
{
    auto resolved = ModelStore({ modelsDir / folder }).resolve(name);
    EXPECT_TRUE(resolved.ok()) << resolved.error().message.toStdString();
    return resolved.ok() ? resolved.value() : ModelFile {};
}

// Returns null after recording the failure, because ASSERT macros cannot be used in a function
// that returns a value. Callers therefore assert the pointer before they use it.
std::unique_ptr<InferenceSession> openOrFail(const ModelFile& file, const SessionOptions& options)
{
    auto session = open(file, options);
    EXPECT_TRUE(session.ok()) << session.error().message.toStdString();
    return session.ok() ? std::move(session.value()) : nullptr;
}

std::vector<float> randomValues(size_t count, unsigned seed, float lo, float hi)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<float> result(count);
    for (float& v : result)
        v = value(random);
    return result;
}

using Buffers = std::vector<std::vector<float>>;

// Each input takes the next seed, so seed 1 gives the first three inputs 1, 2 and 3, and inputs of
// equal size still differ. Two sessions get the same data only if they list their inputs in the
// same order.
Buffers seededInputs(const InferenceSession& session, int64_t batch, unsigned seed)
{
    Buffers inputs;
    for (const auto& desc : session.inputs()) {
        const size_t count = size_t(batch * desc.shape[1] * desc.shape[2] * desc.shape[3]);
        inputs.push_back(desc.name == "mels" ? randomValues(count, seed++, -4, 4) : randomValues(count, seed++, 0, 1));
    }
    return inputs;
}

// `inputs` is taken by value, so the caller's buffers stay as they were and can be cut into items
// for further runs.
Buffers runWith(InferenceSession& session, int64_t batch, Buffers inputs)
{
    Buffers outputs;
    std::vector<Tensor> in, out;
    // The -7 marks what a run has not written: such a value stands out when it is compared with an
    // output that was written.
    for (const auto& desc : session.outputs())
        outputs.emplace_back(size_t(batch * desc.shape[1] * desc.shape[2] * desc.shape[3]), -7.0f);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& s = session.inputs()[i].shape;
        in.push_back(Tensor { session.inputs()[i].name, inputs[i], { batch, s[1], s[2], s[3] } });
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& s = session.outputs()[i].shape;
        out.push_back(Tensor { session.outputs()[i].name, outputs[i], { batch, s[1], s[2], s[3] } });
    }
    auto ran = session.run(in, out);
    EXPECT_TRUE(ran.ok()) << ran.error().message.toStdString();
    return outputs;
}

Buffers runSeeded(InferenceSession& session, int64_t batch, unsigned seed)
{
    return runWith(session, batch, seededInputs(session, batch, seed));
}

// Item `index` of a batch of `batch`.
Buffers item(const Buffers& buffers, int64_t batch, int64_t index)
{
    Buffers result;
    for (const auto& buffer : buffers) {
        // The batch is the outermost dimension, so an item is one contiguous stretch. For three
        // frames of 3 x 96 x 96 the buffer holds 82944 values, and item 1 is the range from 27648
        // up to 55296.
        const size_t size = buffer.size() / size_t(batch);
        result.emplace_back(
            buffer.begin() + long(size * size_t(index)), buffer.begin() + long(size * size_t(index + 1)));
    }
    return result;
}

// Nanoseconds the thread `tid` of this process has run on a CPU.
uint64_t onCpuNanoseconds(pid_t tid)
{
    // On Linux the first number in schedstat is the time spent on a CPU, in nanoseconds. A file
    // that cannot be read gives 0.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t nanoseconds = 0;
    stat >> nanoseconds;
    return nanoseconds;
}

// The CPU time the threads `tids` take over the next 200 ms, in milliseconds.
double cpuMillisecondsOver200Ms(const std::vector<pid_t>& tids)
{
    auto total = [&] {
        uint64_t sum = 0;
        for (const pid_t tid : tids)
            sum += onCpuNanoseconds(tid);
        return sum;
    };
    // The counters only grow, so the difference is the time used during the sleep. One spinning
    // thread would give about 200, sleeping threads close to 0, and an empty list exactly 0.
    const uint64_t before = total();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return double(total() - before) / 1e6;
}

// The backends that run a lowered plan, by the names their sessions give.
struct LoweredBackend {
    Backend backend;
    // An int8 session gives this name with " int8" after it.
    const char* name;
};
constexpr LoweredBackend loweredBackends[] = { { Backend::Xnnpack, "XNNPACK" }, { Backend::OneDnn, "oneDNN" } };

// The sizes come from `a` alone, so `b` must have at least as many buffers, each at least as long.
double maxDifference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    double worst = 0;
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t i = 0; i < a[t].size(); ++i)
            worst = std::max(worst, double(std::abs(a[t][i] - b[t][i])));
    }
    return worst;
}

} // namespace

TEST(XnnpackSession, LoweredLipSyncModelMatchesOpenCvAtBatchOneAndTwo)
{
    const ModelFile file = model("good", "Wav2LipOriginal");
    auto reference = openOrFail(file, SessionOptions { .backend = Backend::OpenCvDnn });
    ASSERT_TRUE(reference);
    // No backend is asked for here, so the session takes the automatic route, which
    // testing_support names for the precision.
    auto automatic = openOrFail(file, SessionOptions { .threads = 1 });
    ASSERT_TRUE(automatic);
    EXPECT_EQ(automatic->backendName(), testing_support::automaticRoute(Precision::Fp32));
    for (const auto& lowered : loweredBackends) {
        SCOPED_TRACE(lowered.name);
        // XNNPACK runs batches above one frame by frame on two lanes: three frames leave one lane a
        // second one.
        auto fast = openOrFail(file, SessionOptions { .backend = lowered.backend, .threads = 2, .maxBatch = 3 });
        ASSERT_TRUE(fast);
        EXPECT_EQ(fast->backendName(), lowered.name);
        for (int64_t batch : { 1, 2, 3 }) {
            for (unsigned seed : { 1u, 50u, 99u }) {
                auto expected = runSeeded(*reference, batch, seed);
                auto actual = runSeeded(*fast, batch, seed);
                EXPECT_LE(maxDifference(actual, expected), 1e-4) << "batch " << batch << " seed " << seed;
            }
        }
        // A batch equals its single runs.
        const Buffers tripleInputs = seededInputs(*fast, 3, 7);
        // The three frames come from one set of inputs, so each can be run again alone. The limit
        // is tighter than the one against OpenCV DNN, because here a backend is compared with
        // itself.
        const Buffers triple = runWith(*fast, 3, tripleInputs);
        for (int64_t b = 0; b < 3; ++b)
            EXPECT_LE(maxDifference(runWith(*fast, 1, item(tripleInputs, 3, b)), item(triple, 3, b)), 1e-5) << b;
    }
}

// A task for each thread a run computes on: once on each, all at the same time (each sees the
// others started), the caller's first; the session runs as before afterwards. The pool's threads
// then sleep until they are needed: after the task and after a run they take no CPU.
TEST(XnnpackSession, ATaskRunsOnceOnEachThreadOfTheSession)
{
    const ModelFile file = model("good", "Wav2LipOriginal");
    struct Case {
        Backend backend;
        int threads;
    };
    // The one-thread cases leave `pool` empty and check that the caller alone does the work.
    // OpenCV DNN is asked for two threads, yet its task is expected to run on the caller only.
    for (const Case c : { Case { Backend::Xnnpack, 3 }, Case { Backend::Xnnpack, 1 }, Case { Backend::OneDnn, 3 },
             Case { Backend::OneDnn, 1 }, Case { Backend::OpenCvDnn, 2 } }) {
        auto session = openOrFail(file, SessionOptions { .backend = c.backend, .threads = c.threads });
        ASSERT_TRUE(session);
        SCOPED_TRACE(testing::Message() << session->backendName() << " " << c.threads);
        // No more threads than the CPUs the process may use (a 2-CPU machine runs 3 on 2).
        const size_t expected = c.backend == Backend::OpenCvDnn ? 1 : size_t(std::min(c.threads, availableCores()));
        std::mutex mutex;
        std::atomic<size_t> started { 0 };
        std::vector<std::pair<size_t, std::thread::id>> ran;
        std::vector<pid_t> pool;
        size_t sawAllStarted = 0;
        // The task writes to locals of this loop, and they are read afterwards without the lock,
        // so onEachThread() must not return before every call has ended.
        session->onEachThread([&](size_t index) {
            started.fetch_add(1);
            // The wait has a limit, so that tasks run one after another fail the test instead of
            // hanging it. With three expected, the first two would each wait 5 seconds in vain and
            // only the last would see all started, leaving sawAllStarted at 1.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (started.load() < expected && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            std::lock_guard lock(mutex);
            sawAllStarted += started.load() == expected;
            ran.emplace_back(index, std::this_thread::get_id());
            // Index 0 is the caller, whose own CPU time says nothing about the pool. The kernel's
            // thread id is kept because /proc lists threads by it, which std::thread::id does not
            // give.
            if (index > 0)
                pool.push_back(gettid());
        });
        EXPECT_LT(cpuMillisecondsOver200Ms(pool), 5) << "the pool spins after the task";
        ASSERT_EQ(ran.size(), expected);
        EXPECT_EQ(sawAllStarted, expected);
        // The threads append in whatever order they get the lock. Once sorted by index, entry k
        // must hold index k, which shows that no index is missing or was run twice.
        std::sort(ran.begin(), ran.end());
        for (size_t k = 0; k < ran.size(); ++k) {
            EXPECT_EQ(ran[k].first, k);
            for (size_t j = 0; j < k; ++j)
                EXPECT_NE(ran[k].second, ran[j].second) << k << " " << j;
        }
        EXPECT_EQ(ran[0].second, std::this_thread::get_id());
        // The counter covers the whole process, so only its growth across this run counts. With a
        // single thread there is no other one to hand jobs to, so growth is checked only above
        // one.
        const uint64_t jobsBefore = WorkerPool::jobsInProcess();
        EXPECT_FALSE(runSeeded(*session, 1, 3).empty());
        if (c.backend == Backend::Xnnpack && expected > 1) {
            EXPECT_GT(WorkerPool::jobsInProcess(), jobsBefore) << "XNNPACK's layers ran on another thread pool";
        }
        EXPECT_LT(cpuMillisecondsOver200Ms(pool), 5) << "the pool spins after a run";
    }
}

TEST(XnnpackSession, GraphsOutsideTheLoweringFallBackToOpenCv)
{
    struct Case {
        const char* model;
        const char* refusedNode;
    };
    const Case cases[] = {
        { "concat_add", "feeds Add" },
        { "concat_axis2", "joins axis 2" },
        { "resize", "unsupported operator Resize" },
    };
    for (const auto& c : cases) {
        const ModelFile file = model("refuse", c.model);
        // Opened directly, because openOrFail() would record the expected refusal as a failure. A
        // backend asked for by name must give an error that tells the node and the model file,
        // while Auto below falls back.
        auto forced = open(file, SessionOptions { .backend = Backend::Xnnpack });
        ASSERT_FALSE(forced.ok()) << c.model;
        EXPECT_NE(forced.error().message.toStdString().find(c.refusedNode), std::string::npos)
            << forced.error().message.toStdString();
        EXPECT_NE(forced.error().message.toStdString().find(std::string(c.model) + ".onnx"), std::string::npos);

        auto automatic = openOrFail(file, SessionOptions { .backend = Backend::Auto });
        ASSERT_TRUE(automatic);
        EXPECT_EQ(automatic->backendName(), "OpenCV DNN") << c.model;
        // The output is dropped; runWith() itself checks that the fallback session can run the
        // graph.
        runSeeded(*automatic, 1, 3);
    }
}

TEST(XnnpackSession, BatchAboveTheSessionLimitIsAnError)
{
    auto fast
        = openOrFail(model("good", "Wav2LipOriginal"), SessionOptions { .backend = Backend::Xnnpack, .threads = 1 });
    ASSERT_TRUE(fast);
    // Each buffer really holds two frames and the shapes agree with them, so the batch limit is
    // the only thing left to refuse. No maxBatch is given above, and the default does not admit
    // two.
    std::vector<float> mels(2 * 80 * 16), face(2 * 3 * 96 * 96), mask(face.size()), output(face.size());
    std::vector<Tensor> in { Tensor { "mels", mels, { 2, 1, 80, 16 } }, Tensor { "face_image", face, { 2, 3, 96, 96 } },
        Tensor { "mask_image", mask, { 2, 3, 96, 96 } } };
    std::vector<Tensor> out { Tensor { "output", output, { 2, 3, 96, 96 } } };
    auto refused = fast->run(in, out);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.toStdString().find("maxBatch"), std::string::npos);
}

namespace {

// Calibration samples: the inputs of one run each, over `buffers` (kept alive by the caller).
std::vector<std::vector<Tensor>> samplesOf(const InferenceSession& session, std::vector<Buffers>& buffers)
{
    std::vector<std::vector<Tensor>> samples;
    for (auto& inputs : buffers) {
        std::vector<Tensor> sample;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const auto& s = session.inputs()[i].shape;
            // The batch is 1, so `buffers` must come from seededInputs() with a batch of 1 and in
            // the order of this session's inputs.
            sample.push_back(Tensor { session.inputs()[i].name, inputs[i], { 1, s[1], s[2], s[3] } });
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

double worstPsnr(const Buffers& reference, const Buffers& test)
{
    // Starts at infinity, the ratio of identical buffers, so the result is finite only if some
    // output differs.
    double worst = std::numeric_limits<double>::infinity();
    for (size_t t = 0; t < reference.size(); ++t)
        worst = std::min(worst, peakSignalToNoiseRatio(reference[t], test[t]));
    return worst;
}

} // namespace

TEST(XnnpackInt8, CalibratedModelRunsInInt8CloseToFp32)
{
    ModelFile file = model("good", "Wav2LipOriginal");
    auto fp32 = openOrFail(file, SessionOptions { .backend = Backend::Xnnpack, .threads = 2, .maxBatch = 2 });
    ASSERT_TRUE(fp32);
    // Must stay alive until calibration is done, as the samples refer to these buffers.
    std::vector<Buffers> calibrationInputs;
    for (unsigned seed = 100; seed < 104; ++seed)
        calibrationInputs.push_back(seededInputs(*fp32, 1, seed));
    auto scales = calibrateActivationRanges(file, samplesOf(*fp32, calibrationInputs));
    ASSERT_TRUE(scales.ok()) << scales.error().message.toStdString();
    file.manifest.activationRanges = scales.value();
    auto automatic = openOrFail(file, SessionOptions { .precision = Precision::Int8, .threads = 1 });
    ASSERT_TRUE(automatic);
    EXPECT_EQ(automatic->backendName(), testing_support::automaticRoute(Precision::Int8));
    for (const auto& lowered : loweredBackends) {
        SCOPED_TRACE(lowered.name);
        // The end of each pass clears the ranges and fills in plain scales, so both are set anew
        // for the next backend.
        file.manifest.activationScales.clear();
        file.manifest.activationRanges = scales.value();
        auto int8 = openOrFail(file,
            SessionOptions { .backend = lowered.backend, .precision = Precision::Int8, .threads = 2, .maxBatch = 2 });
        ASSERT_TRUE(int8);
        EXPECT_EQ(int8->backendName(), std::string(lowered.name) + " int8");
        for (unsigned seed : { 1u, 50u, 99u }) {
            const auto expected = runSeeded(*fp32, 1, seed);
            const auto actual = runSeeded(*int8, 1, seed);
            // With a peak of 1, 30 dB is a root mean square error of about 0.03. The upper limit
            // catches a session that carries the int8 name but computes in fp32, whose ratio would
            // be far higher or infinite.
            const double psnr = worstPsnr(expected, actual);
            EXPECT_GE(psnr, 30.0) << "seed " << seed;
            EXPECT_LT(psnr, 100.0) << "int8 gave the fp32 output bit for bit: it did not run";
        }
        const Buffers pairInputs = seededInputs(*int8, 2, 7);
        const Buffers pair = runWith(*int8, 2, pairInputs);
        for (int64_t b = 0; b < 2; ++b)
            EXPECT_LE(maxDifference(runWith(*int8, 1, item(pairInputs, 2, b)), item(pair, 2, b)), 1e-6) << b;

        // Plain scales (symmetric, or unsigned after a ReLU) also run in int8, a little less closely.
        file.manifest.activationRanges.clear();
        // A range that does not go below zero is spread over 255 steps, the others over 127 on
        // each side of zero. Both 0 to 5.1 and -2.54 to 1 give a scale of 0.02.
        for (const auto& [name, range] : scales.value())
            file.manifest.activationScales[name]
                = range.first >= 0 ? range.second / 255 : std::max(-range.first, range.second) / 127;
        auto fromScales = openOrFail(
            file, SessionOptions { .backend = lowered.backend, .precision = Precision::Int8, .threads = 2 });
        ASSERT_TRUE(fromScales);
        EXPECT_EQ(fromScales->backendName(), std::string(lowered.name) + " int8");
        // 25 dB allows a root mean square error of about 0.056 at a peak of 1, nearly twice that
        // of the ranges, since a symmetric scale wastes steps on a lopsided range.
        EXPECT_GE(worstPsnr(runSeeded(*fp32, 1, 1), runSeeded(*fromScales, 1, 1)), 25.0);
    }
}

TEST(XnnpackInt8, WithoutEveryScaleTheModelRunsFp32)
{
    ModelFile file = model("good", "Wav2LipOriginal");
    auto fp32 = openOrFail(file, SessionOptions { .backend = Backend::Xnnpack, .threads = 1 });
    ASSERT_TRUE(fp32);
    std::vector<Buffers> calibrationInputs { seededInputs(*fp32, 1, 5) };
    auto scales = calibrateActivationRanges(file, samplesOf(*fp32, calibrationInputs));
    ASSERT_TRUE(scales.ok()) << scales.error().message.toStdString();
    auto partial = scales.value();
    // A partial convolution of a split concat: only the int8 route needs its scale.
    auto split = std::find_if(
        partial.begin(), partial.end(), [](const auto& s) { return s.first.find("#part") != std::string::npos; });
    ASSERT_NE(split, partial.end());
    // Copied before the erase, which makes the iterator invalid; the name is needed again to spoil
    // the same entry in `broken`.
    const std::string splitName = split->first;
    partial.erase(split);
    auto broken = scales.value();
    broken[splitName].second = std::numeric_limits<float>::quiet_NaN();

    struct Case {
        const char* what;
        Backend backend;
        std::map<std::string, std::pair<float, float>> ranges;
        // An empty name stands for the automatic fp32 route, which is looked up when the case is
        // checked.
        const char* backendName;
    };
    const Case cases[] = {
        { "no scales", Backend::Xnnpack, {}, "XNNPACK" },
        { "one scale missing", Backend::Auto, partial, "" },
        { "one scale missing, oneDNN asked", Backend::OneDnn, partial, "oneDNN" },
        { "a NaN range", Backend::Xnnpack, broken, "XNNPACK" },
        { "OpenCV DNN", Backend::OpenCvDnn, scales.value(), "OpenCV DNN" },
    };
    // Each case must reproduce this output closely, so a session that says fp32 but computes
    // otherwise does not pass on its name alone.
    const auto expected = runSeeded(*fp32, 1, 3);
    for (const auto& c : cases) {
        file.manifest.activationRanges = c.ranges;
        auto session
            = openOrFail(file, SessionOptions { .backend = c.backend, .precision = Precision::Int8, .threads = 1 });
        ASSERT_TRUE(session) << c.what;
        EXPECT_EQ(
            session->backendName(), *c.backendName ? c.backendName : testing_support::automaticRoute(Precision::Fp32))
            << c.what;
        EXPECT_LE(maxDifference(runSeeded(*session, 1, 3), expected), 1e-4) << c.what;
    }
}

TEST(XnnpackInt8, ManifestsWithoutTheJoinedInputsRangeTakeTheInputsOwn)
{
    // The model's two images are joined into one value as they are copied in; manifests calibrated
    // before that hold each image's range, not the joined one's.
    ModelFile file = model("good", "Wav2LipOriginal");
    auto onnx = OnnxModel::read(file);
    ASSERT_TRUE(onnx);
    auto plan = lowerToPlan(*onnx.value());
    ASSERT_TRUE(plan);
    auto joined = std::find_if(
        plan.value().values.begin(), plan.value().values.end(), [](const auto& v) { return !v.joins.empty(); });
    // Asserted before the iterator is used: without a joined value there would be nothing to test.
    ASSERT_NE(joined, plan.value().values.end());
    EXPECT_EQ(joined->joins.size(), 2u);

    auto fp32 = openOrFail(file, SessionOptions { .backend = Backend::Xnnpack, .threads = 1 });
    ASSERT_TRUE(fp32);
    std::vector<Buffers> calibrationInputs { seededInputs(*fp32, 1, 5) };
    auto ranges = calibrateActivationRanges(file, samplesOf(*fp32, calibrationInputs));
    ASSERT_TRUE(ranges.ok()) << ranges.error().message.toStdString();
    // Without this entry the erase below would change nothing, and the two sessions would agree
    // without testing anything.
    ASSERT_TRUE(ranges.value().count(joined->name));
    for (const auto& lowered : loweredBackends) {
        SCOPED_TRACE(lowered.name);
        // The order matters: `current` is opened while the joined range is still there, `earlier`
        // only after it has been erased. The next backend then starts from the full set again.
        file.manifest.activationRanges = ranges.value();
        auto current = openOrFail(file, SessionOptions { .backend = lowered.backend, .precision = Precision::Int8 });
        file.manifest.activationRanges.erase(joined->name);
        auto earlier = openOrFail(file, SessionOptions { .backend = lowered.backend, .precision = Precision::Int8 });
        ASSERT_TRUE(current && earlier);
        EXPECT_EQ(earlier->backendName(), std::string(lowered.name) + " int8");
        // The joined range is the images' together: the same scales, the same output.
        EXPECT_EQ(maxDifference(runSeeded(*earlier, 1, 3), runSeeded(*current, 1, 3)), 0.0);
    }
}

TEST(XnnpackInt8, AutomaticPrecisionFollowsTheManifest)
{
    ModelFile file = model("good", "Wav2LipOriginal");
    // Fp32 is asked for by name, because a session without a precision follows the manifest.
    auto fp32 = openOrFail(file, SessionOptions { .backend = Backend::Xnnpack, .precision = Precision::Fp32 });
    ASSERT_TRUE(fp32);
    // One sample is enough, as this test checks which route is taken and not how close the output
    // is.
    std::vector<Buffers> calibrationInputs { seededInputs(*fp32, 1, 11) };
    auto ranges = calibrateActivationRanges(file, samplesOf(*fp32, calibrationInputs));
    ASSERT_TRUE(ranges.ok()) << ranges.error().message.toStdString();

    struct Case {
        const char* what;
        bool calibrated;
        Backend backend;
        std::string backendName;
    };
    const Case cases[] = {
        { "calibrated", true, Backend::Auto, testing_support::automaticRoute(Precision::Int8) },
        { "calibrated, XNNPACK asked", true, Backend::Xnnpack, "XNNPACK int8" },
        { "calibrated, oneDNN asked", true, Backend::OneDnn, "oneDNN int8" },
        { "calibrated, OpenCV DNN asked", true, Backend::OpenCvDnn, "OpenCV DNN" },
        { "not calibrated", false, Backend::Auto, testing_support::automaticRoute(Precision::Fp32) },
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the uncalibrated one does not inherit ranges from the case
        // before it.
        file.manifest.activationRanges.clear();
        if (c.calibrated)
            file.manifest.activationRanges = ranges.value();
        const SessionOptions options { .backend = c.backend, .threads = 1 };
        // Int8 needs both a calibrated manifest and a backend that can run it: with OpenCV DNN
        // asked for, the ranges are there but the precision stays fp32.
        EXPECT_EQ(effectivePrecision(options, file.manifest),
            c.calibrated && c.backend != Backend::OpenCvDnn ? Precision::Int8 : Precision::Fp32)
            << c.what;
        auto session = openOrFail(file, options);
        ASSERT_TRUE(session) << c.what;
        EXPECT_EQ(session->backendName(), c.backendName) << c.what;
    }
}

TEST(XnnpackInt8, PeakSignalToNoiseRatio)
{
    const std::vector<float> reference { 0.0f, 0.5f, 1.0f, 0.25f };
    struct Case {
        std::vector<float> test;
        double expected;
    };
    // The ratio is 10 * log10(peak² / mean squared error), with a peak of 1 in this data. One
    // error of 0.1 over four values has a mean square of 0.0025, about 26 dB; 0.1 everywhere has
    // 0.01, so 20 dB. Unequal sizes and NaN must give 0: worstPsnr() takes a minimum, and std::min
    // would pass over a NaN there.
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        { reference, inf },
        { { 0.1f, 0.5f, 1.0f, 0.25f }, 10 * std::log10(4 / 0.01) }, // one error of 0.1 over four values
        { { 0.1f, 0.6f, 0.9f, 0.35f }, 20.0 }, // every value off by 0.1
        { { 0.0f, 0.5f, 1.0f }, 0.0 }, // sizes differ
        { { std::nanf(""), 0.5f, 1.0f, 0.25f }, 0.0 },
    };
    for (const auto& c : cases) {
        const double psnr = peakSignalToNoiseRatio(reference, c.test);
        // Infinity needs its own check: infinity minus infinity is NaN, which is within no
        // tolerance.
        if (std::isinf(c.expected))
            EXPECT_TRUE(std::isinf(psnr));
        else
            EXPECT_NEAR(psnr, c.expected, 1e-4);
    }
}

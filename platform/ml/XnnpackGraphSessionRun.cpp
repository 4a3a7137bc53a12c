// Running a GraphSession: NCHW tensors in and out, batches split over lanes, calibration ranges.
#include "platform/ml/OpenCvDnnSession.h"
#include "platform/ml/PlanStaging.h"
#include "platform/ml/XnnpackGraphSession.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace platform::ml::xnnpack {

// Runs a checked batch either as single items spread over lanes, or whole on the runtime kept for
// that batch size. Both ways end in runOn, which binds a memory address to each external value,
// invokes XNNPACK and copies the results back. Values with several channels pass through NHWC
// staging buffers, while those with one channel use the caller's tensor directly. Staging and the
// lists of externals belong to the session and are overwritten by each run. In Calibrate mode
// every run also widens the stored ranges.
Result<void> GraphSession::run(std::span<const Tensor> in, std::span<Tensor> out)
{
    auto checked = checkBatch(*this, in, out, m_maxBatch, errorDomain);
    if (!checked)
        return checked.error();
    const int64_t batch = checked.value();
    if (batch > 1 && m_laneCount > 1) {
        auto prepared = prepareLanes();
        if (!prepared)
            return prepared.error();
        // Lane k runs items k, k + lanes, ...; this thread is lane 0.
        const size_t lanes = std::min(m_laneCount, size_t(batch));
        // One slot per lane, so threads never write the same result. A default result counts as
        // success, which lets each lane's loop start.
        std::vector<Result<void>> results(lanes);
        auto lane = [&](size_t k) {
            // With 5 items on 2 lanes, lane 0 takes items 0, 2 and 4 and lane 1 takes 1 and 3. A
            // failure stops its own lane only; the others finish their items.
            for (int64_t item = int64_t(k); item < batch && results[k]; item += int64_t(lanes))
                results[k] = runOn(m_lanes[k], m_laneExternals[k], in, out, item, 1);
        };
        std::vector<std::thread> threads;
        for (size_t k = 1; k < lanes; ++k)
            threads.emplace_back(lane, k);
        lane(0);
        // The threads hold references to locals of this call, and the results are complete only
        // after the join.
        for (auto& thread : threads)
            thread.join();
        // With several failures the lowest lane's error is reported, not the earliest in time.
        for (auto& result : results) {
            if (!result)
                return result.error();
        }
        return {};
    }
    // This has to come before the lookup below, since at() throws for a batch size that has no
    // runtime.
    auto prepared = prepare(batch);
    if (!prepared)
        return prepared.error();
    return runOn(m_runtimes.at(batch), m_externals, in, out, 0, batch);
}

// Items [first, first + batch) of the tensors through `runtime`, made for `batch` items.
Result<void> GraphSession::runOn(Runtime& runtime, std::vector<xnn_external_value>& externals,
    std::span<const Tensor> in, std::span<Tensor> out, int64_t first, int64_t batch)
{
    auto itemData = [&](std::span<float> data, const ConvolutionPlan::Value& value) {
        // Item 2 of a 3 x 224 x 224 value starts 301056 floats into the tensor.
        return data.data() + first * value.channels * value.height * value.width;
    };
    auto inputData = [&](const ConvolutionPlan::Value& value) {
        const std::string& name = inputs()[size_t(value.externalInput)].name;
        // Tensors are matched by name, so their order is free, but each name must be present
        // because the iterator is dereferenced at once.
        const Tensor& tensor = *std::find_if(in.begin(), in.end(), [&](const Tensor& t) { return t.name == name; });
        return itemData(tensor.data, value);
    };
    externals.clear();
    // Where each value's floats can be read after the run; only calibration uses it. Entries stay
    // null for values held as int8 or placed in the arena.
    std::vector<const float*> valueData(m_plan.values.size(), nullptr);
    for (size_t i = 0; i < m_plan.values.size(); ++i) {
        const auto& value = m_plan.values[i];
        if (!value.joins.empty()) {
            auto stage
                = [&](auto* target, auto convert) { stageJoined(m_plan, value, target, batch, inputData, convert); };
            void* data = nullptr;
            if (auto quantised = runtime.staging8.find(valueId(i)); quantised != runtime.staging8.end()) {
                const Quantisation q = m_quantisation[i];
                // As XNNPACK converts: to the nearest step, ties to even.
                stage(quantised->second.data(), [q](float v) {
                    // With scale 0.02 and zero point -128, 1.0 becomes 50 - 128 = -78, and 10.0
                    // would be 372 and is clamped to 127. Clamping comes before the cast, which is
                    // undefined for floats outside int8.
                    return int8_t(std::clamp(std::nearbyint(v / q.scale) + float(q.zeroPoint), -128.0f, 127.0f));
                });
                data = quantised->second.data();
            } else {
                float* floats = runtime.staging.at(valueId(i)).data();
                stage(floats, [](float v) { return v; });
                valueData[i] = floats;
                data = floats;
            }
            externals.push_back(xnn_external_value { valueId(i), data });
            continue;
        }
        // An intermediate value gets a readable buffer only when calibrating; otherwise its
        // address comes with the placed list appended after this loop.
        if (value.externalInput < 0 && value.externalOutput < 0) {
            if (m_mode == Mode::Calibrate) {
                const uint32_t id = valueId(i);
                valueData[i] = runtime.staging.at(id).data();
                externals.push_back(xnn_external_value { id, runtime.staging.at(id).data() });
            }
            continue;
        }
        const bool isInput = value.externalInput >= 0;
        // No step reads this input, so it is not handed to XNNPACK as an external.
        if (isInput && !m_read[i]) {
            // Only joined into another value: its range is its NCHW tensor's.
            valueData[i] = inputData(value);
            continue;
        }
        const std::string& name
            = isInput ? inputs()[size_t(value.externalInput)].name : outputs()[size_t(value.externalOutput)].name;
        // Ids follow the order of externalIds: with 2 inputs and 1 output, the output has id 2 and
        // the plan's first value id 3.
        const uint32_t id
            = isInput ? uint32_t(value.externalInput) : uint32_t(inputs().size() + size_t(value.externalOutput));
        float* data = nullptr;
        if (isInput) {
            if (value.channels == 1) {
                // NCHW with one channel is NHWC already; XNNPACK only reads its inputs.
                data = inputData(value);
            } else {
                data = runtime.staging.at(id).data();
                toNhwc(inputData(value), data, batch, value.channels, value.height * value.width);
            }
        } else {
            Tensor& tensor = *std::find_if(out.begin(), out.end(), [&](const Tensor& t) { return t.name == name; });
            // XNNPACK writes a one-channel output straight into the caller's tensor; others land
            // in staging and are transposed after the run.
            data = value.channels == 1 ? itemData(tensor.data, value) : runtime.staging.at(id).data();
        }
        valueData[i] = data;
        externals.push_back(xnn_external_value { id, data });
    }
    externals.insert(externals.end(), runtime.placed.begin(), runtime.placed.end());
    // Setup is repeated for every run because the addresses change with the caller's tensors and
    // with the item a lane is on.
    if (xnn_setup_runtime(runtime.runtime.get(), externals.size(), externals.data()) != xnn_status_success)
        return xnnError(24, m_model->fileName() + ": XNNPACK setup failed");
    if (xnn_invoke_runtime(runtime.runtime.get()) != xnn_status_success)
        return xnnError(25, m_model->fileName() + ": XNNPACK inference failed");
    for (const auto& value : m_plan.values) {
        if (value.externalOutput < 0 || value.channels == 1)
            continue;
        const std::string& name = outputs()[size_t(value.externalOutput)].name;
        Tensor& tensor = *std::find_if(out.begin(), out.end(), [&](const Tensor& t) { return t.name == name; });
        const uint32_t id = uint32_t(inputs().size() + size_t(value.externalOutput));
        toNchw(runtime.staging.at(id).data(), itemData(tensor.data, value), batch, value.channels,
            value.height * value.width);
    }
    if (m_mode == Mode::Calibrate) {
        // The resize fills in entries on the first run only, so later runs add to the ranges.
        // Starting from an inverted infinite range lets the first real numbers replace both ends.
        m_ranges.resize(
            m_plan.values.size(), { std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() });
        for (size_t i = 0; i < m_plan.values.size(); ++i) {
            const auto& value = m_plan.values[i];
            // The smallest and largest element do not depend on layout, so NCHW inputs and NHWC
            // buffers are scanned alike. Runs that span -1 to 2 and 0 to 5 leave -1 to 5.
            const auto [lo, hi]
                = std::minmax_element(valueData[i], valueData[i] + batch * value.channels * value.height * value.width);
            m_ranges[i].first = std::min(m_ranges[i].first, *lo);
            m_ranges[i].second = std::max(m_ranges[i].second, *hi);
        }
    }
    return {};
}

} // namespace platform::ml::xnnpack

/*
 * Turns a BGRA frame into an 8-bit mask with a segmentation model. initWithModelURL opens the
 * model and accepts it only with fixed input and output sizes, which the later calls rely on.
 * runWithPixelBuffer scales the frame, normalises it into colour planes, runs the model and rounds
 * its output to bytes. The same planes feed the calibration, whose int8 session may replace the
 * first session between two frames. m_modelLock is held for a whole frame, as the session, the
 * calibration and the working buffers are shared by all calls.
 */
#include "OrbiskGreenscreen/ZVKOrbiskGreenScreenSegmentation.h"

#include "OrbiskGreenscreen/AreaScaler.h"
#include "OrbiskGreenscreen/RowStripes.h"
#include "OrbiskGreenscreen/SegmentationCalibration.h"
#include "platform/ml/ImageFeature.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelCalibration.h"
#include "platform/ml/ModelStore.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace {

constexpr const char* kInputName = "inputImage";
constexpr const char* kOutputName = "outputImage";

// A view of the buffer's memory with its row stride, not a copy: the buffer must outlive it, and
// what is written to it lands in the buffer.
cv::Mat matOf(platform::PixelBuffer& buffer, int type)
{
    return cv::Mat(buffer.height(), buffer.width(), type, buffer.baseAddress(), size_t(buffer.bytesPerRow()));
}

// The result points into `list` and lasts no longer than it does.
const platform::ml::TensorDesc* find(const std::vector<platform::ml::TensorDesc>& list, const char* name)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& desc) { return desc.name == name; });
    return it == list.end() ? nullptr : &*it;
}

} // namespace

std::shared_ptr<ZVKOrbiskGreenScreenSegmentation> ZVKOrbiskGreenScreenSegmentation::initWithModelURL(
    const std::filesystem::path& model)
{
    return initWithModelURL(model, platform::ml::Precision::Auto);
}

std::shared_ptr<ZVKOrbiskGreenScreenSegmentation> ZVKOrbiskGreenScreenSegmentation::initWithModelURL(
    const std::filesystem::path& model, platform::ml::Precision precision)
{
    using platform::ml::Precision;
    // The store is given the model's folder and the file name without its extension: for
    // models/person.onnx, "person" in "models".
    auto file = platform::ml::ModelStore({ model.parent_path() }).resolve(model.stem().string());
    if (!file)
        return nullptr;
    // Ranges an earlier start measured but could not write beside a read-only model.
    if (precision == Precision::Auto)
        platform::ml::useCachedActivationRanges(file.value(), platform::ml::activationRangesCacheFolder());
    auto session = platform::ml::open(file.value(), { .precision = precision });
    if (!session)
        return nullptr;
    auto constraint = platform::ml::inputImageConstraint(*session.value(), file.value().manifest, kInputName);
    const auto* output = find(session.value()->outputs(), kOutputName);
    // The pool needs a fixed size on both sides; the mask is one component.
    if (!constraint || constraint->width <= 0 || constraint->height <= 0 || !output || output->shape.size() != 4
        || output->shape[1] != 1 || output->shape[2] <= 0 || output->shape[3] <= 0)
        return nullptr;
    auto pool = ZVKPixelBufferPool::newWithPixelBufferAttributes(ZVKPixelBuffer::defaultAttributesWithWidth(
        std::uint64_t(constraint->width), std::uint64_t(constraint->height)));
    if (!pool)
        return nullptr;
    std::shared_ptr<ZVKOrbiskGreenScreenSegmentation> segmentation(new ZVKOrbiskGreenScreenSegmentation());
    segmentation->m_segmentationModel = std::move(session.value());
    segmentation->m_input = std::make_unique<platform::ml::ImageConstraint>(*constraint);
    segmentation->m_scaledInputPixelBufferPool = std::move(pool);
    segmentation->m_scaler = std::make_unique<AreaScaler>();
    segmentation->m_inputSize = { double(constraint->width), double(constraint->height) };
    // The shape is batch, channel, height, width, so the width is at index 3 and the height at
    // index 2.
    segmentation->m_outputSize = { double(output->shape[3]), double(output->shape[2]) };
    // A caller that asked for a precision keeps it; the calibration could swap the session for an
    // int8 one.
    if (precision == Precision::Auto) {
        // May be null, for instance when another instance has claimed the model, so each use tests
        // it first.
        segmentation->m_calibration
            = SegmentationCalibration::startFor(file.value(), segmentation->m_segmentationModel->backendName(),
                { kInputName, kOutputName, constraint->width, constraint->height, output->shape[3], output->shape[2] });
    }
    return segmentation;
}

std::string ZVKOrbiskGreenScreenSegmentation::backendName() const
{
    return std::string(m_segmentationModel->backendName());
}

void ZVKOrbiskGreenScreenSegmentation::waitForCalibration()
{
    // Under the model's lock: a frame starts the calibration and drops it once it has ended.
    // Frames wait meanwhile; the calibration's own work never takes this lock.
    std::lock_guard lock(m_modelLock);
    // The int8 session is not in use when this returns: the next runWithPixelBuffer takes it over.
    if (m_calibration)
        m_calibration->wait();
}

// For work outside a frame. The lock keeps a frame from replacing the session while its threads
// run `body`.
void ZVKOrbiskGreenScreenSegmentation::onModelThreads(int count, const std::function<void(int first, int end)>& body)
{
    std::lock_guard lock(m_modelLock);
    runOnModelThreads(count, body);
}

// The caller holds m_modelLock already, as runWithPixelBuffer and onModelThreads do.
void ZVKOrbiskGreenScreenSegmentation::runOnModelThreads(int count, const std::function<void(int first, int end)>& body)
{
    if (count <= 0)
        return;
    if (m_segmentationModel->backendName() == "OpenCV DNN") {
        onOpenCvThreads(count, body);
        return;
    }
    // Stripes taken in turn by whichever thread is free: a thread the system runs late takes fewer.
    constexpr int kStripes = 16;
    // Rounded up, so there are at most 16 stripes: 100 rows give stripes of 7, which makes 15 of
    // them, the last with 2 rows.
    const int rows = std::max(1, (count + kStripes - 1) / kStripes);
    // `next` and `body` are captured by reference, so they must outlive the work on the session's
    // threads.
    std::atomic<int> next { 0 };
    m_segmentationModel->onEachThread([&](size_t) {
        // fetch_add gives each start to one thread, so stripes do not overlap; a start at or past
        // `count` ends that thread's loop.
        for (int first = next.fetch_add(rows); first < count; first = next.fetch_add(rows))
            body(first, std::min(first + rows, count));
    });
}

ZVKOrbiskGreenScreenSegmentation::ZVKOrbiskGreenScreenSegmentation() = default;
ZVKOrbiskGreenScreenSegmentation::~ZVKOrbiskGreenScreenSegmentation() = default;

// Fills the model's whole input size, so the frame's proportions are not kept.
PixelBufferRef ZVKOrbiskGreenScreenSegmentation::createScaledPixelBuffer(platform::PixelBuffer* frame)
{
    auto scaled = m_scaledInputPixelBufferPool->requestPixelBuffer();
    if (!scaled)
        return nullptr;
    const cv::Mat source = matOf(*frame, CV_8UC4);
    cv::Mat target = matOf(*scaled, CV_8UC4);
    // `target` already has the size and type asked for, so the resize writes into the pooled
    // buffer instead of allocating another.
    cv::resize(source, target, target.size(), 0, 0, cv::INTER_LINEAR);
    return scaled;
}

// `error` is filled when the model's run fails; an unusable frame or a buffer that cannot be had
// gives null alone.
PixelBufferRef ZVKOrbiskGreenScreenSegmentation::runWithPixelBuffer(platform::PixelBuffer* frame, ZVKErrorRef* error)
{
    if (!frame || frame->pixelFormat() != platform::PixelFormat::bgra32 || frame->width() <= 0 || frame->height() <= 0)
        return nullptr;
    std::lock_guard lock(m_modelLock);
    m_modelThread = std::this_thread::get_id();
    // Swapped here, before anything of this frame has run, so that one frame does not mix two
    // sessions.
    if (m_calibration && m_calibration->finished()) {
        // The calibration's int8 session, when its check passed, from this frame on.
        if (auto calibrated = m_calibration->takeSession())
            m_segmentationModel = std::move(calibrated);
        // Dropped after a pass or a failure; after a failure the session in use stays. The worker
        // has little left to do once it reports finished, so the join in the destructor is short.
        m_calibration.reset();
    }
    const int width = int(m_inputSize.width), height = int(m_inputSize.height);
    const size_t plane = size_t(width) * size_t(height);
    // "inputImage": planes in the model's channel order, (pixel x scale - mean) / std, made from
    // the frame at the model's size (BGRA floats) a stripe of rows at a time, as the stripe is made.
    m_scaledValues.resize(4 * plane);
    m_inputValues.resize(3 * plane);
    const bool rgb = m_input->channelOrder != "BGR";
    // The normalisation is folded into one multiplication and one addition per value. With a scale
    // of 1/255 and mean and std of 0.5, pixel 255 becomes 2 - 1 = 1 and pixel 0 becomes -1.
    // Stripes write separate parts of each plane, so threads need no lock here.
    const auto toPlanes = [&](int first, int end) {
        const size_t begin = size_t(first) * size_t(width), stop = size_t(end) * size_t(width);
        for (int c = 0; c < 3; ++c) {
            // An RGB model's plane 0 reads byte 2, the red one, and its plane 2 reads byte 0. Mean
            // and std go by plane, so they are in the model's order.
            const int byte = rgb ? 2 - c : c; // BGRA order
            const float scale = float(m_input->pixelScale / m_input->std[size_t(c)]);
            const float offset = float(-m_input->mean[size_t(c)] / m_input->std[size_t(c)]);
            float* __restrict out = m_inputValues.data() + size_t(c) * plane;
            const float* __restrict in = m_scaledValues.data() + byte;
            for (size_t i = begin; i < stop; ++i)
                out[i] = in[4 * i] * scale + offset;
        }
    };
    // Shrunk by area straight from the frame (no 8-bit copy in between) on the model's threads, or
    // stretched through a pooled buffer when it is smaller.
    PixelBufferRef stretched;
    // Both sides must be large enough: a frame that is wide but too low is stretched instead. One
    // of exactly the model's size goes this way.
    if (frame->width() >= width && frame->height() >= height) {
        m_scaler->shrink(frame->baseAddress(), frame->width(), frame->height(), size_t(frame->bytesPerRow()), 4,
            m_scaledValues.data(), width, height, [&](int count, const auto& shrinkRows) {
                // Not onModelThreads, which would take the lock this method already holds.
                runOnModelThreads(count, [&](int first, int end) {
                    shrinkRows(first, end);
                    // After shrinkRows, as it reads the rows just written.
                    toPlanes(first, end);
                });
            });
    } else {
        stretched = createScaledPixelBuffer(frame);
        if (!stretched)
            return nullptr;
        // Row by row, since the buffer's rows may be padded while m_scaledValues has no gaps.
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = stretched->baseAddress() + size_t(y) * size_t(stretched->bytesPerRow());
            std::transform(row, row + 4 * width, m_scaledValues.data() + size_t(y) * 4 * size_t(width),
                [](uint8_t v) { return float(v); });
        }
        toPlanes(0, height);
    }
    const int maskWidth = int(m_outputSize.width), maskHeight = int(m_outputSize.height);
    // Sized and cleared for each frame, so nothing of the last mask remains.
    m_outputValues.assign(size_t(maskWidth) * size_t(maskHeight), 0.f);
    const platform::ml::Tensor input { kInputName, m_inputValues, { 1, 3, height, width } };
    platform::ml::Tensor output { kOutputName, m_outputValues, { 1, 1, maskHeight, maskWidth } };
    if (auto ran = m_segmentationModel->run({ &input, 1 }, { &output, 1 }); !ran) {
        if (error)
            *error = std::make_shared<ZVKError>(kErrorDomain, kErrorPrediction, ran.error().message.toStdString());
        return nullptr;
    }
    // Reached only after a successful run, with the very values the model was given. The lock held
    // here keeps offer to one thread at a time.
    if (m_calibration)
        m_calibration->offer(m_inputValues);
    // The mask has the model's output size, not the frame's.
    auto mask = platform::PixelBuffer::create(maskWidth, maskHeight, platform::PixelFormat::oneComponent8);
    if (!mask)
        return nullptr;
    const float* values = m_outputValues.data();
    for (int y = 0; y < maskHeight; ++y) {
        uint8_t* row = mask->baseAddress() + size_t(y) * size_t(mask->bytesPerRow());
        // `values` runs on without gaps while `row` follows the mask's stride. The calibration
        // compares masks through the same rounding: 0.5 becomes 128, and values outside 0 to 1 are
        // clipped.
        for (int x = 0; x < maskWidth; ++x)
            row[x] = maskStep(*values++);
    }
    return mask;
}

#include "OrbiskGreenscreen/ZVKOrbiskGreenscreenImageProcessor.h"

#include "OrbiskGreenscreen/AreaScaler.h"
#include "OrbiskGreenscreen/MaskHardEdges.h"
#include "OrbiskGreenscreen/ThresholdCIFilter.h"
#include "OrbiskGreenscreen/ZVKOrbiskGreenScreenSegmentation.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

// The upsampling's working images, kept between frames.
struct ZVKOrbiskGreenscreenImageProcessor::Scratch {
    AreaScaler scaler;
    cv::Mat grey, guide, maskSmall, statistics, means, coefficients, meanCoefficients, wide;
};

namespace {

// The guided filter's window radius (in pixels at twice the mask's size) and its smoothing term
// (grey values in 0...1): an edge of the frame weaker than that is not followed.
constexpr int kGuidedRadius = 2;
constexpr double kGuidedEpsilon = 0.01;

cv::Mat matOf(platform::PixelBuffer& buffer, int type)
{
    return cv::Mat(buffer.height(), buffer.width(), type, buffer.baseAddress(), size_t(buffer.bytesPerRow()));
}

bool isMask(const platform::PixelBuffer& buffer)
{
    return buffer.pixelFormat() == platform::PixelFormat::oneComponent8
        || buffer.pixelFormat() == platform::PixelFormat::bgra32;
}

int channelsOf(const platform::PixelBuffer& buffer)
{
    return buffer.pixelFormat() == platform::PixelFormat::oneComponent8 ? 1 : 4;
}

// One grey plane into all four channels of a BGRA buffer of its size.
void widen(const cv::Mat& grey, cv::Mat& bgra)
{
    const cv::Mat planes[4] = { grey, grey, grey, grey };
    cv::merge(planes, 4, bgra);
}

// One row of the mask at the frame's size: the coefficients a and b (interleaved, rows r0 and r1
// weighted w0 and w1) applied to the frame's grey, rounded to a step. The pointers never overlap:
// the loops need no run-time check to run four pixels at a time.
inline float maskValue(const float* __restrict r0, const float* __restrict r1, float w0, float w1, uint8_t grey, int x)
{
    const float a = r0[2 * x] * w0 + r1[2 * x] * w1, b = r0[2 * x + 1] * w0 + r1[2 * x + 1] * w1;
    return std::min(std::max(a * float(grey) + b * 255.0f, 0.0f), 255.0f) + 0.5f;
}

__attribute__((noinline)) void maskRow(const float* __restrict r0, const float* __restrict r1, float w0, float w1,
    const uint8_t* __restrict grey, uint32_t* __restrict out, int width)
{
    for (int x = 0; x < width; ++x)
        out[x] = uint32_t(int32_t(maskValue(r0, r1, w0, w1, grey[x], x))) * 0x01010101u;
}

// Hard edges: thresholded here, as the GPU compares a normalised texel (`cut` the least step in);
// comparing before truncating to a step gives the same.
__attribute__((noinline)) void thresholdedRow(const float* __restrict r0, const float* __restrict r1, float w0,
    float w1, const uint8_t* __restrict grey, float cut, uint8_t* __restrict out, int width)
{
    for (int x = 0; x < width; ++x)
        out[x] = uint8_t(maskValue(r0, r1, w0, w1, grey[x], x) >= cut);
}

} // namespace

std::shared_ptr<ZVKOrbiskGreenscreenImageProcessor> ZVKOrbiskGreenscreenImageProcessor::create()
{
    auto model = platform::ml::ModelStore::standard().resolve(kModelName);
    if (!model)
        return nullptr;
    return createWithModelURL(model.value().onnxPath);
}

std::shared_ptr<ZVKOrbiskGreenscreenImageProcessor> ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(
    const std::filesystem::path& model)
{
    return createWithModelURL(model, platform::ml::Precision::Auto);
}

std::shared_ptr<ZVKOrbiskGreenscreenImageProcessor> ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(
    const std::filesystem::path& model, platform::ml::Precision precision)
{
    auto segmentation = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model, precision);
    if (!segmentation)
        return nullptr;
    std::shared_ptr<ZVKOrbiskGreenscreenImageProcessor> processor(new ZVKOrbiskGreenscreenImageProcessor());
    processor->m_segmentationProcessor = std::move(segmentation);
    return processor;
}

ZVKOrbiskGreenscreenImageProcessor::ZVKOrbiskGreenscreenImageProcessor()
    : m_scratch(std::make_unique<Scratch>())
    , m_hardEdges(std::make_unique<MaskHardEdges>())
    , m_thresholdFilter(std::make_unique<ThresholdCIFilter>())
{
    m_thresholdFilter->setInputThreshold(ThresholdCIFilter::kDefaultThreshold);
}

ZVKOrbiskGreenscreenImageProcessor::~ZVKOrbiskGreenscreenImageProcessor()
{
    std::lock_guard lock(m_bufferLock);
    cleanupUpscaleProcessing();
}

void ZVKOrbiskGreenscreenImageProcessor::cleanupUpscaleProcessing()
{
    m_internalUpscalePixelBufferPool = nullptr;
    m_internalUpscalePixelBufferPoolOutputSize = {};
    *m_scratch = Scratch();
}

std::optional<double> ZVKOrbiskGreenscreenImageProcessor::threshold() const
{
    std::lock_guard lock(m_thresholdLock);
    return m_threshold;
}

void ZVKOrbiskGreenscreenImageProcessor::setThreshold(std::optional<double> threshold)
{
    {
        std::lock_guard lock(m_thresholdLock);
        if (threshold == m_threshold)
            return;
        m_threshold = threshold;
        m_thresholdFilter->setInputThreshold(threshold ? std::optional<float>(float(*threshold)) : std::nullopt);
    }
    notifyParametersChanged();
}

float ZVKOrbiskGreenscreenImageProcessor::getThreshold() const
{
    return m_thresholdFilter->inputThreshold().value_or(0.f);
}

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::processPixelBuffer(
    platform::PixelBuffer* frame, bool usePostprocessing)
{
    const auto mask = m_segmentationProcessor->runWithPixelBuffer(frame);
    if (!mask)
        return nullptr;
    if (usePostprocessing)
        return postprocessMaskBuffer(mask.get(), frame);
    return createARGBPixelBufferFromPlanar(mask.get());
}

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::createDstPixelBuffer(int width, int height)
{
    const platform::Size size { double(width), double(height) };
    if (!m_internalUpscalePixelBufferPool || m_internalUpscalePixelBufferPoolOutputSize != size) {
        auto pool = ZVKPixelBufferPool::newWithPixelBufferAttributes(
            ZVKPixelBuffer::defaultAttributesWithWidth(std::uint64_t(width), std::uint64_t(height)));
        if (!pool)
            return nullptr;
        m_internalUpscalePixelBufferPool = std::move(pool);
        m_internalUpscalePixelBufferPoolOutputSize = size;
    }
    return m_internalUpscalePixelBufferPool->requestPixelBuffer();
}

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::createARGBPixelBufferFromPlanar(platform::PixelBuffer* mask)
{
    if (!mask || mask->pixelFormat() != platform::PixelFormat::oneComponent8)
        return nullptr;
    std::lock_guard lock(m_bufferLock);
    auto widened = createDstPixelBuffer(mask->width(), mask->height());
    if (!widened)
        return nullptr;
    cv::Mat target = matOf(*widened, CV_8UC4);
    widen(matOf(*mask, CV_8UC1), target);
    return widened;
}

bool ZVKOrbiskGreenscreenImageProcessor::performMinPlanar8(platform::PixelBuffer* mask)
{
    // A 3 x 3 minimum: the person shrinks by a pixel, so the soft edge stays inside the outline.
    cv::Mat values = matOf(*mask, channelsOf(*mask) == 1 ? CV_8UC1 : CV_8UC4);
    cv::erode(values, values, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    return true;
}

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::upscale(
    platform::PixelBuffer* mask, platform::PixelBuffer* frame, std::optional<float> threshold)
{
    auto output = createDstPixelBuffer(frame->width(), frame->height());
    if (!output)
        return nullptr;
    // Edge-preserving upsampling (a fast guided filter): the guided filter's local linear model
    // mask = a x grey + b is fitted at twice the mask's size, and its smoothed coefficients,
    // stretched to the frame, are applied to the frame's own grey values, so the mask's edges move
    // onto the frame's. The full-size work is one pass over the frame's rows.
    cv::Mat small = matOf(*mask, channelsOf(*mask) == 1 ? CV_8UC1 : CV_8UC4);
    cv::Mat smallGrey;
    if (small.channels() == 4)
        cv::extractChannel(small, smallGrey, 0);
    else
        smallGrey = small;
    const cv::Size frameSize(frame->width(), frame->height());
    const cv::Size work(std::min(frameSize.width, 2 * smallGrey.cols), std::min(frameSize.height, 2 * smallGrey.rows));
    auto& s = *m_scratch;
    // Every working image keeps its memory between frames: no allocation (and page faults) a frame.
    cv::cvtColor(matOf(*frame, CV_8UC4), s.grey, cv::COLOR_BGRA2GRAY);
    s.guide.create(work, CV_32F);
    s.scaler.shrink(
        s.grey.data, s.grey.cols, s.grey.rows, s.grey.step, 1, s.guide.ptr<float>(), work.width, work.height);
    cv::resize(smallGrey, s.maskSmall, work, 0, 0, cv::INTER_LINEAR);
    // The fit's four local means in one box filter over four channels (guide, mask, guide squared,
    // guide x mask), its two coefficients smoothed in another: fewer, larger calls.
    s.statistics.create(work, CV_32FC4);
    for (int y = 0; y < work.height; ++y) {
        const float* guide = s.guide.ptr<float>(y);
        const uint8_t* mask = s.maskSmall.ptr<uint8_t>(y);
        float* out = s.statistics.ptr<float>(y);
        for (int x = 0; x < work.width; ++x) {
            const float g = guide[x] * (1.0f / 255), m = float(mask[x]) * (1.0f / 255);
            out[4 * x] = g;
            out[4 * x + 1] = m;
            out[4 * x + 2] = g * g;
            out[4 * x + 3] = g * m;
        }
    }
    const cv::Size window(2 * kGuidedRadius + 1, 2 * kGuidedRadius + 1);
    cv::boxFilter(s.statistics, s.means, -1, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    s.coefficients.create(work, CV_32FC2);
    for (int y = 0; y < work.height; ++y) {
        const float* mean = s.means.ptr<float>(y);
        float* out = s.coefficients.ptr<float>(y);
        for (int x = 0; x < work.width; ++x) {
            const float mg = mean[4 * x], mm = mean[4 * x + 1], gg = mean[4 * x + 2], gm = mean[4 * x + 3];
            const float a = (gm - mg * mm) / (gg - mg * mg + float(kGuidedEpsilon));
            out[2 * x] = a;
            out[2 * x + 1] = mm - a * mg;
        }
    }
    cv::boxFilter(s.coefficients, s.meanCoefficients, -1, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    // The coefficients stretched across (one row per working row), then down as the frame's rows
    // are made: OpenCV's bilinear stretch in its two separable steps.
    cv::resize(s.meanCoefficients, s.wide, cv::Size(frameSize.width, work.height), 0, 0, cv::INTER_LINEAR);
    const float rowScale = float(work.height) / float(frameSize.height);
    uint8_t* binary = threshold ? m_hardEdges->binary(frameSize.width, frameSize.height) : nullptr;
    // The least value the GPU's comparison of a normalised texel takes for the person.
    float cut = 256;
    for (int v = 255; v >= 0 && threshold && float(v) / 255.0f >= *threshold; --v)
        cut = float(v);
    // Rows apart on OpenCV's threads: on two cores this pass would otherwise leave one idle.
    cv::parallel_for_(cv::Range(0, frameSize.height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const float fy = (float(y) + 0.5f) * rowScale - 0.5f;
            int y0 = int(std::floor(fy));
            float wy = fy - float(y0);
            if (y0 < 0) {
                y0 = 0;
                wy = 0;
            } else if (y0 >= work.height - 1) {
                y0 = work.height - 1;
                wy = 0;
            }
            const int y1 = std::min(y0 + 1, work.height - 1);
            const float w0 = 1.0f - wy;
            const float* ab0 = s.wide.ptr<float>(y0); // a and b interleaved
            const float* ab1 = s.wide.ptr<float>(y1);
            const uint8_t* grey = s.grey.ptr<uint8_t>(y);
            if (binary) {
                thresholdedRow(
                    ab0, ab1, w0, wy, grey, cut, binary + size_t(y) * size_t(frameSize.width), frameSize.width);
            } else {
                maskRow(ab0, ab1, w0, wy, grey,
                    reinterpret_cast<uint32_t*>(output->baseAddress() + size_t(y) * size_t(output->bytesPerRow())),
                    frameSize.width);
            }
        }
    });
    if (binary)
        m_hardEdges->smooth(*output);
    return output;
}

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::postprocessMaskBuffer(
    platform::PixelBuffer* mask, platform::PixelBuffer* frame)
{
    if (!mask)
        return nullptr;
    PixelBufferRef result;
    {
        std::lock_guard lock(m_bufferLock);
        const bool usable = isMask(*mask) && frame && frame->pixelFormat() == platform::PixelFormat::bgra32
            && frame->width() > 0 && frame->height() > 0;
        const bool hard = m_hardEdgesEnabled;
        // The threshold filter's passes run on the CPU, fused with the upsampling: only the
        // outline costs anything there, while the GPU passes (llvmpipe) took more than the rest
        // of the frame together. Hard edges without a threshold give the mask back.
        const auto threshold = hard ? m_thresholdFilter->inputThreshold() : std::nullopt;
        if (usable && (hard ? threshold.has_value() : performMinPlanar8(mask)))
            result = upscale(mask, frame, threshold);
    }
    return result ? result : PixelBufferRef::retain(mask);
}

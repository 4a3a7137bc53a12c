#include "OrbiskGreenscreen/ZVKOrbiskGreenscreenImageProcessor.h"

#include "OrbiskGreenscreen/AreaScaler.h"
#include "OrbiskGreenscreen/BoxMean.h"
#include "OrbiskGreenscreen/MaskHardEdges.h"
#include "OrbiskGreenscreen/ThresholdCIFilter.h"
#include "OrbiskGreenscreen/ZVKOrbiskGreenScreenSegmentation.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace {

// OpenCV's bilinear stretch of one row (INTER_LINEAR, pixel centres aligned): per target pixel its
// two source pixels and their weights, the second weighing nothing past the last source pixel.
struct Stretch {
    int source = 0, target = 0;
    std::vector<int> first, second;
    std::vector<float> weight0, weight1;

    void fill(int sourceSize, int targetSize)
    {
        if (source == sourceSize && target == targetSize)
            return;
        source = sourceSize;
        target = targetSize;
        first.resize(size_t(target));
        second.resize(size_t(target));
        weight0.resize(size_t(target));
        weight1.resize(size_t(target));
        const double scale = double(source) / double(target);
        for (int x = 0; x < target; ++x) {
            float fx = float((x + 0.5) * scale - 0.5);
            int sx = int(std::floor(fx));
            fx -= float(sx);
            if (sx < 0) {
                sx = 0;
                fx = 0;
            }
            if (sx >= source - 1) {
                sx = source - 1;
                fx = 0;
            }
            first[size_t(x)] = sx;
            second[size_t(x)] = std::min(sx + 1, source - 1);
            weight0[size_t(x)] = 1.0f - fx;
            weight1[size_t(x)] = fx;
        }
    }
};

} // namespace

// The upsampling's working images, kept between frames.
struct ZVKOrbiskGreenscreenImageProcessor::Scratch {
    AreaScaler scaler;
    Stretch columns;
    cv::Mat guide, maskSmall, statistics, means, coefficients, meanCoefficients, wide;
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

// One row of the mask at the frame's size: the coefficients a and b (rows r0 and r1 weighted w0
// and w1, each row the frame's width of a then as many of b) applied to the grey of the frame's
// pixel (BGRA), rounded to a step. The pointers never overlap: the loops need no run-time check to run eight pixels at
// a time.
inline float maskValue(
    const float* __restrict r0, const float* __restrict r1, float w0, float w1, const uint8_t* bgra, int x, int width)
{
    uint32_t pixel;
    std::memcpy(&pixel, bgra + 4 * size_t(x), sizeof(pixel));
    const float grey = float(AreaScaler::greyOf(pixel));
    const float a = r0[x] * w0 + r1[x] * w1, b = r0[width + x] * w0 + r1[width + x] * w1;
    return std::min(std::max(a * grey + b * 255.0f, 0.0f), 255.0f) + 0.5f;
}

GS_VECTOR_CLONES __attribute__((noinline)) void maskRow(const float* __restrict r0, const float* __restrict r1,
    float w0, float w1, const uint8_t* __restrict bgra, uint32_t* __restrict out, int width)
{
    for (int x = 0; x < width; ++x)
        out[x] = uint32_t(int32_t(maskValue(r0, r1, w0, w1, bgra, x, width))) * 0x01010101u;
}

// Hard edges: thresholded here, as the GPU compares a normalised texel (`cut` the least step in);
// comparing before truncating to a step gives the same.
GS_VECTOR_CLONES __attribute__((noinline)) void thresholdedRow(const float* __restrict r0, const float* __restrict r1,
    float w0, float w1, const uint8_t* __restrict bgra, float cut, uint8_t* __restrict out, int width)
{
    for (int x = 0; x < width; ++x)
        out[x] = uint8_t(maskValue(r0, r1, w0, w1, bgra, x, width) >= cut);
}

// The fit's four values a pixel: guide, mask, guide squared, guide x mask (in 0...1).
GS_VECTOR_CLONES void statisticsRow(
    const float* __restrict guide, const uint8_t* __restrict mask, float* __restrict out, int width)
{
    for (int x = 0; x < width; ++x) {
        const float g = guide[x] * (1.0f / 255), m = float(mask[x]) * (1.0f / 255);
        out[4 * x] = g;
        out[4 * x + 1] = m;
        out[4 * x + 2] = g * g;
        out[4 * x + 3] = g * m;
    }
}

// The fit's coefficients a and b (interleaved) from its four local means.
GS_VECTOR_CLONES void coefficientsRow(const float* __restrict mean, float* __restrict out, int width)
{
    for (int x = 0; x < width; ++x) {
        const float mg = mean[4 * x], mm = mean[4 * x + 1], gg = mean[4 * x + 2], gm = mean[4 * x + 3];
        const float a = (gm - mg * mm) / (gg - mg * mg + float(kGuidedEpsilon));
        out[2 * x] = a;
        out[2 * x + 1] = mm - a * mg;
    }
}

// A row of interleaved a and b stretched across to the frame's width: `width` values of a, then
// as many of b.
GS_VECTOR_CLONES void stretchRow(const Stretch& columns, const float* __restrict in, float* __restrict out, int width)
{
    for (int x = 0; x < width; ++x) {
        const int i0 = 2 * columns.first[size_t(x)], i1 = 2 * columns.second[size_t(x)];
        const float w0 = columns.weight0[size_t(x)], w1 = columns.weight1[size_t(x)];
        out[x] = in[i0] * w0 + in[i1] * w1;
        out[width + x] = in[i0 + 1] * w0 + in[i1 + 1] * w1;
    }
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

void ZVKOrbiskGreenscreenImageProcessor::waitForCalibration()
{
    m_segmentationProcessor->waitForCalibration();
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

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::upscale(platform::PixelBuffer* mask, platform::PixelBuffer* frame,
    std::optional<float> threshold, const RowStripes& stripes)
{
    auto output = createDstPixelBuffer(frame->width(), frame->height());
    if (!output)
        return nullptr;
    // Edge-preserving upsampling (a fast guided filter): the guided filter's local linear model
    // mask = a x grey + b is fitted at twice the mask's size, and its smoothed coefficients,
    // stretched to the frame, are applied to the frame's own grey values, so the mask's edges move
    // onto the frame's. The frame's grey is made as it is read (shrunk by area into the guide, then
    // in the one full-size pass over its rows), never kept. Every pass runs in stripes of rows on
    // the threads `stripes` gives.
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
    // The mask at the working size first: the fit's four values a pixel (guide, mask, guide
    // squared, guide x mask) are made as each stripe of the guide is.
    cv::resize(smallGrey, s.maskSmall, work, 0, 0, cv::INTER_LINEAR);
    s.guide.create(work, CV_32F);
    s.statistics.create(work, CV_32FC4);
    s.means.create(work, CV_32FC4);
    s.coefficients.create(work, CV_32FC2);
    s.meanCoefficients.create(work, CV_32FC2);
    s.wide.create(work.height, 2 * frameSize.width, CV_32F);
    s.scaler.shrinkGrey(frame->baseAddress(), frameSize.width, frameSize.height, size_t(frame->bytesPerRow()),
        s.guide.ptr<float>(), work.width, work.height, [&](int count, const auto& shrinkRows) {
            stripes(count, [&](int first, int end) {
                shrinkRows(first, end);
                for (int y = first; y < end; ++y)
                    statisticsRow(
                        s.guide.ptr<float>(y), s.maskSmall.ptr<uint8_t>(y), s.statistics.ptr<float>(y), work.width);
            });
        });
    // Its four local means in one box filter over four channels, its two coefficients smoothed in
    // another: fewer, larger passes. A box filter of a stripe reads the rows around it from the
    // whole image, so its stripes wait for the previous pass to have made every row.
    stripes(work.height, [&](int first, int end) {
        std::vector<float> scratch;
        boxMeanRows(s.statistics, s.means, kGuidedRadius, first, end, scratch);
        for (int y = first; y < end; ++y)
            coefficientsRow(s.means.ptr<float>(y), s.coefficients.ptr<float>(y), work.width);
    });
    // The coefficients stretched across (one row per working row), then down as the frame's rows
    // are made: OpenCV's bilinear stretch in its two separable steps.
    s.columns.fill(work.width, frameSize.width);
    stripes(work.height, [&](int first, int end) {
        std::vector<float> scratch;
        boxMeanRows(s.coefficients, s.meanCoefficients, kGuidedRadius, first, end, scratch);
        for (int y = first; y < end; ++y)
            stretchRow(s.columns, s.meanCoefficients.ptr<float>(y), s.wide.ptr<float>(y), frameSize.width);
    });
    const float rowScale = float(work.height) / float(frameSize.height);
    uint8_t* binary = threshold ? m_hardEdges->binary(frameSize.width, frameSize.height) : nullptr;
    // The least value the GPU's comparison of a normalised texel takes for the person.
    float cut = 256;
    for (int v = 255; v >= 0 && threshold && float(v) / 255.0f >= *threshold; --v)
        cut = float(v);
    stripes(frameSize.height, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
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
            const float* ab0 = s.wide.ptr<float>(y0); // a, then b
            const float* ab1 = s.wide.ptr<float>(y1);
            const uint8_t* bgra = frame->baseAddress() + size_t(y) * size_t(frame->bytesPerRow());
            if (binary) {
                thresholdedRow(
                    ab0, ab1, w0, wy, bgra, cut, binary + size_t(y) * size_t(frameSize.width), frameSize.width);
            } else {
                maskRow(ab0, ab1, w0, wy, bgra,
                    reinterpret_cast<uint32_t*>(output->baseAddress() + size_t(y) * size_t(output->bytesPerRow())),
                    frameSize.width);
            }
        }
    });
    if (binary)
        m_hardEdges->smooth(*output, stripes);
    return output;
}

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::postprocessMaskBuffer(
    platform::PixelBuffer* mask, platform::PixelBuffer* frame)
{
    // On the model's threads, still awake from its run, when this is the thread that ran it (as
    // processPixelBuffer, or a caller masking each frame it has just segmented); on OpenCV's from
    // any other.
    if (m_segmentationProcessor->ranOnThisThread()) {
        return postprocess(
            mask, frame, [this](int count, const auto& body) { m_segmentationProcessor->onModelThreads(count, body); });
    }
    return postprocess(mask, frame, onOpenCvThreads);
}

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::postprocess(
    platform::PixelBuffer* mask, platform::PixelBuffer* frame, const RowStripes& stripes)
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
            result = upscale(mask, frame, threshold, stripes);
    }
    return result ? result : PixelBufferRef::retain(mask);
}

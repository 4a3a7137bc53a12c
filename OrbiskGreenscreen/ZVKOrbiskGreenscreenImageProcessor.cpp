#include "OrbiskGreenscreen/ZVKOrbiskGreenscreenImageProcessor.h"

#include "OrbiskGreenscreen/MaskHardEdges.h"
#include "OrbiskGreenscreen/ThresholdCIFilter.h"
#include "OrbiskGreenscreen/ZVKOrbiskGreenScreenSegmentation.h"
#include "platform/ml/ModelStore.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

// The upsampling's working images, kept between frames.
struct ZVKOrbiskGreenscreenImageProcessor::Scratch {
    cv::Mat grey, guideSmall, guide, maskSmall, mask, meanGuide, meanMask, guideSquared, guideTimesMask, meanA, meanB,
        fullA, fullB;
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
    auto segmentation = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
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

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::upscale(platform::PixelBuffer* mask, platform::PixelBuffer* frame)
{
    auto output = createDstPixelBuffer(frame->width(), frame->height());
    if (!output)
        return nullptr;
    // Edge-preserving upsampling (a fast guided filter): the guided filter's local linear model
    // mask = a x grey + b is fitted at twice the mask's size, and its smoothed coefficients,
    // stretched to the frame, are applied to the frame's own grey values, so the mask's edges move
    // onto the frame's. The full-size work is two stretches and one multiply-add.
    cv::Mat small = matOf(*mask, channelsOf(*mask) == 1 ? CV_8UC1 : CV_8UC4);
    cv::Mat smallGrey;
    if (small.channels() == 4)
        cv::extractChannel(small, smallGrey, 0);
    else
        smallGrey = small;
    const cv::Size frameSize(frame->width(), frame->height());
    const cv::Size work(std::min(frameSize.width, 2 * smallGrey.cols), std::min(frameSize.height, 2 * smallGrey.rows));
    auto& s = *m_scratch;
    cv::cvtColor(matOf(*frame, CV_8UC4), s.grey, cv::COLOR_BGRA2GRAY);
    cv::resize(s.grey, s.guideSmall, work, 0, 0, cv::INTER_AREA);
    s.guideSmall.convertTo(s.guide, CV_32F, 1.0 / 255);
    cv::resize(smallGrey, s.maskSmall, work, 0, 0, cv::INTER_LINEAR);
    s.maskSmall.convertTo(s.mask, CV_32F, 1.0 / 255);
    const cv::Size window(2 * kGuidedRadius + 1, 2 * kGuidedRadius + 1);
    cv::boxFilter(s.guide, s.meanGuide, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::boxFilter(s.mask, s.meanMask, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::boxFilter(s.guide.mul(s.guide), s.guideSquared, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::boxFilter(s.guide.mul(s.mask), s.guideTimesMask, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    const cv::Mat variance = s.guideSquared - s.meanGuide.mul(s.meanGuide);
    const cv::Mat covariance = s.guideTimesMask - s.meanGuide.mul(s.meanMask);
    const cv::Mat a = covariance / (variance + kGuidedEpsilon);
    const cv::Mat b = s.meanMask - a.mul(s.meanGuide);
    cv::boxFilter(a, s.meanA, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::boxFilter(b, s.meanB, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::resize(s.meanA, s.fullA, frameSize, 0, 0, cv::INTER_LINEAR);
    cv::resize(s.meanB, s.fullB, frameSize, 0, 0, cv::INTER_LINEAR);
    for (int y = 0; y < frameSize.height; ++y) {
        const uint8_t* grey = s.grey.ptr<uint8_t>(y);
        const float* fa = s.fullA.ptr<float>(y);
        const float* fb = s.fullB.ptr<float>(y);
        uint32_t* out = reinterpret_cast<uint32_t*>(output->baseAddress() + size_t(y) * size_t(output->bytesPerRow()));
        for (int x = 0; x < frameSize.width; ++x) {
            const float q = fa[x] * float(grey[x]) + fb[x] * 255.0f;
            const uint32_t v = uint32_t(std::clamp(q, 0.0f, 255.0f) + 0.5f);
            out[x] = v * 0x01010101u;
        }
    }
    return output;
}

PixelBufferRef ZVKOrbiskGreenscreenImageProcessor::hardEdges(const PixelBufferRef& upscaled)
{
    // The threshold filter's passes on the CPU: only the outline costs anything there, while the
    // GPU passes (llvmpipe) took more than the rest of the frame together.
    const auto threshold = m_thresholdFilter->inputThreshold();
    if (!threshold)
        return nullptr;
    auto output = createDstPixelBuffer(upscaled->width(), upscaled->height());
    if (!output)
        return nullptr;
    m_hardEdges->apply(*upscaled, *threshold, *output);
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
        if (usable && (hard || performMinPlanar8(mask))) {
            auto upscaled = upscale(mask, frame);
            result = upscaled && hard ? hardEdges(upscaled) : upscaled;
        }
    }
    return result ? result : PixelBufferRef::retain(mask);
}

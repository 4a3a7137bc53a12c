/*
 * Keeps an image and a threshold under one lock and runs the threshold pass on copies of them, so
 * a setter on another thread waits for the copying and not for the pass.
 */
#include "OrbiskGreenscreen/ThresholdCIFilter.h"

#include "OrbiskGreenscreen/GSMaskPass.h"

ThresholdCIFilter::ThresholdCIFilter()
    : m_pass(std::make_unique<GSMaskPass>("thresholdKernel"))
{
    // Gives the threshold its value; left empty, outputImage would return null.
    setDefaults();
}

ThresholdCIFilter::~ThresholdCIFilter() = default;

void ThresholdCIFilter::setDefaults()
{
    std::lock_guard lock(m_lock);
    m_inputImage = nullptr;
    m_inputThreshold = kDefaultThreshold;
}

ZVKTextureRef ThresholdCIFilter::inputImage() const
{
    std::lock_guard lock(m_lock);
    return m_inputImage;
}

void ThresholdCIFilter::setInputImage(ZVKTextureRef image)
{
    std::lock_guard lock(m_lock);
    m_inputImage = std::move(image);
}

std::optional<float> ThresholdCIFilter::inputThreshold() const
{
    std::lock_guard lock(m_lock);
    return m_inputThreshold;
}

void ThresholdCIFilter::setInputThreshold(std::optional<float> threshold)
{
    std::lock_guard lock(m_lock);
    m_inputThreshold = threshold;
}

ZVKTextureRef ThresholdCIFilter::outputImage()
{
    ZVKTextureRef image;
    std::optional<float> threshold;
    {
        std::lock_guard lock(m_lock);
        image = m_inputImage;
        threshold = m_inputThreshold;
    }
    // An empty threshold means no output; it is not read as 0, which is a threshold like others.
    if (!image || image->width() <= 0 || image->height() <= 0 || !threshold)
        return nullptr;
    // The pass takes the bytes of a plain float, not of the optional.
    const float value = *threshold;
    return m_pass->run(image, &value, sizeof value);
}

#include "OrbiskGreenscreen/MSAACIFIlter.h"

#include "OrbiskGreenscreen/GSMaskPass.h"

MSAACIFIlter::MSAACIFIlter()
    : m_pass(std::make_unique<GSMaskPass>("filterKernel"))
{
}

MSAACIFIlter::~MSAACIFIlter() = default;

ZVKTextureRef MSAACIFIlter::outputImage()
{
    if (!m_inputImage || m_inputImage->width() <= 0 || m_inputImage->height() <= 0)
        return nullptr;
    // Neighbours are read one texel apart; the sampler clamps at the borders.
    const float texelSize[2] = { 1.0f / float(m_inputImage->width()), 1.0f / float(m_inputImage->height()) };
    return m_pass->run(m_inputImage, texelSize, sizeof texelSize);
}

#pragma once

#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"
#include "OrbiskGreenscreen/GSExport.h"

#include <memory>

class GSMaskPass;

// Edge anti-aliasing (FXAA) of a mask: each pixel's colour is smoothed along the edge through it,
// reading the pixels around it, and its alpha is kept. Video-processing queue only.
class GS_EXPORT MSAACIFIlter {
public:
    MSAACIFIlter();
    ~MSAACIFIlter();
    MSAACIFIlter(const MSAACIFIlter&) = delete;
    MSAACIFIlter& operator=(const MSAACIFIlter&) = delete;

    const ZVKTextureRef& inputImage() const { return m_inputImage; }
    void setInputImage(ZVKTextureRef image) { m_inputImage = std::move(image); }

    // The filtered image, valid until the next call; null without an image of some size.
    ZVKTextureRef outputImage();

private:
    ZVKTextureRef m_inputImage;
    std::unique_ptr<GSMaskPass> m_pass;
};

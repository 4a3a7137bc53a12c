#pragma once

#include "KalvoCompanion/display3d/holo/GlContext.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace kalvo {

// Composes the views into the one image the 3D display shows ("fragment_holo"), into a
// framebuffer of the render size on the GL context's thread.
class HoloOutputRenderer {
public:
    // Throws std::runtime_error when the composing program cannot be built.
    HoloOutputRenderer(std::shared_ptr<GlContext> context, int width, int height);
    ~HoloOutputRenderer();

    // Needs at least two views; with fewer nothing is drawn.
    void render(const std::vector<unsigned>& textures);
    // The composed image, BGRA, top row first.
    cv::Mat readOutput() const;
    QImage outputImage() const;

    const QSize viewPortSize;
    float debugOutput = 0;
    std::uint64_t debugCameraIdx = 0;
    float debugRedView = 0;
    std::array<std::int32_t, 2> debugScreenOffset { 0, 0 };

private:
    std::shared_ptr<GlContext> m_context;
    unsigned m_pipelineState = 0;
    unsigned m_vertexArray = 0;
    unsigned m_framebuffer = 0;
    unsigned m_target = 0;
};

} // namespace kalvo

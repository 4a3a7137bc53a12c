#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKBrushDrawingInstrument.h"
#include "OrbiskCorvex/core/drawing/ZVKDrawingRenderableViewBrushPointsBuffer.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"

#include <QString>

#include <memory>
#include <mutex>

// A brush drawn with GL point sprites: segments become points two per canvas point of length,
// confirmed ones burnt into the permanent buffer at the next canvas pass, predicted ones drawn
// into the temporary buffer only. The kinds (marker, eraser, pen) give the pipeline state and
// texture; the base has no pipeline of its own and draws nothing.
class ZVK_EXPORT ZVKMetalBrushDrawingInstrument : public ZVKBrushDrawingInstrument {
public:
    static constexpr std::uint64_t kConfirmedPointsBufferSize = 10000;

    ZVKMetalBrushDrawingInstrument();
    ~ZVKMetalBrushDrawingInstrument() override;

    std::shared_ptr<ZVKColor> color() const override;
    void setColor(std::shared_ptr<ZVKColor> color) override;

    void drawSegments(const ZVKBrushSegments& segments) override;
    bool drawContent(const ZVKDictionary& content) override;
    void clear() override;
    void clearPredictedPointsBuffer();

    ZVKDrawingRenderingType renderingType() const override { return ZVKDrawingRenderingTypeMetal; }
    bool hasContentToRenderIntoTarget(ZVKDrawingRenderTarget target) override;
    void renderContentIntoTargetWithMetalTexture(
        ZVKDrawingRenderTarget target, const ZVKTextureRef& texture, bool waitForCompletion) override;

    // A texture from an image file (or a ":/" resource); null when it cannot be read.
    static ZVKTextureRef textureFromURL(const QString& path);
    virtual ZVKTextureRef brushTexture();
    virtual ZVKRenderPipelineStateRef brushRenderPipelineState() { return nullptr; }
    virtual bool considerStylusTouchForce() const { return true; }
    virtual bool clearPredictedBufferAfterScreenUpdate() const { return true; }
    virtual std::uint64_t predictedPointsBufferSize() const { return 1000; }

    // force ^ (5 / width ^ 0.8), within [0.6, 1.4].
    double _widthCoefficientForForce(double force) const;
    // The point lists (video-processing queue).
    ZVKDrawingRenderableViewBrushPointsBuffer& confirmedPointsBuffer() { return *m_confirmedPointsBuffer; }
    ZVKDrawingRenderableViewBrushPointsBuffer& predictedPointsBuffer() { return *m_predictedPointsBuffer; }

protected:
    ZVKTextureRef loadedTexture(const QString& path);
    ZVKRenderPipelineStateRef brushStateWithBlending(std::uint64_t blending);

private:
    void interpolateSegment(const ZVKBrushDrawingInstrumentSegment& segment);
    void drawPointsBuffer(
        ZVKDrawingRenderableViewBrushPointsBuffer& points, const ZVKTextureRef& texture, bool waitForCompletion);

    mutable std::mutex m_colorLock;
    std::shared_ptr<ZVKColor> m_brushColor;
    ZVKGpuBufferRef m_pointColorBuffer;
    std::shared_ptr<ZVKDrawingRenderableViewBrushPointsBuffer> m_confirmedPointsBuffer;
    std::shared_ptr<ZVKDrawingRenderableViewBrushPointsBuffer> m_predictedPointsBuffer;
    std::mutex m_resourcesLock;
    ZVKTextureRef m_brushTexture;
    bool m_brushTextureLoaded = false;
    ZVKRenderPipelineStateRef m_brushRenderPipelineState;
    std::shared_ptr<ZVKMetalTextureRenderer> m_renderer;
};

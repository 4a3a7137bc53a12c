#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKDrawingInstrument.h"
#include "OrbiskCorvex/core/drawing/ZVKShapeDrawingInstrumentShapeInfo.h"

#include <atomic>
#include <mutex>
#include <optional>

ZVK_EXPORT extern const char* const kZVKShapeDrawingInstrumentStartPointKey;
ZVK_EXPORT extern const char* const kZVKShapeDrawingInstrumentEndPointKey;
ZVK_EXPORT extern const char* const kZVKShapeDrawingInstrumentPermanentKey;
ZVK_EXPORT extern const char* const kZVKShapeDrawingInstrumentWidthKey;
ZVK_EXPORT extern const char* const kZVKShapeDrawingInstrumentShapeKey;
ZVK_EXPORT extern const char* const kZVKShapeDrawingInstrumentColorKey;

// Draws one rectangle (0), oval (1), filled arrow (2) or line (3) with QPainter: while dragged
// into the temporary buffer, once final into the permanent one. Every drawing is reported as a
// dictionary that `drawContent` replays.
class ZVK_EXPORT ZVKShapeDrawingInstrument : public ZVKDrawingInstrument {
public:
    ZVKShapeDrawingInstrument();

    // Takes the shape (normalised points) on the video-processing queue.
    void drawShape(const ZVKShapeDrawingInstrumentShapeInfo& shape);
    bool drawContent(const ZVKDictionary& content) override;
    void clear() override;
    bool hasContentToRenderIntoTarget(ZVKDrawingRenderTarget target) override;
    ZVKDrawingRenderingType renderingType() const override { return ZVKDrawingRenderingTypeContext; }
    void renderContentIntoTargetWithContext(ZVKDrawingRenderTarget target, QImage& context) override;

    float width() const { return m_width.load(); }
    void setWidth(float width) { m_width.store(width); }
    std::uint64_t shape() const { return m_shape.load(); }
    void setShape(std::uint64_t shape) { m_shape.store(shape); }
    std::optional<ZVKShapeDrawingInstrumentShapeInfo> currentShape() const;

private:
    mutable std::recursive_mutex m_shapeLock;
    std::optional<ZVKShapeDrawingInstrumentShapeInfo> m_currentShape;
    std::atomic<float> m_width { 1.0f };
    std::atomic<std::uint64_t> m_shape { 0 };
};

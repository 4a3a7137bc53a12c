/*
 * Keeps one pending shape and paints it with QPainter when the canvas renders. A shape arrives
 * through drawShape, called directly or by drawContent for a replayed dictionary, and is converted
 * to pixels on the video-processing queue. The render pass draws it, reports it to the delegate
 * and, if it is final, forgets it. One lock guards the pending shape; width, kind and colour are
 * separate settings read at render time, so they must be in place before the pass that is to use
 * them.
 */
#include "OrbiskCorvex/core/drawing/ZVKShapeDrawingInstrument.h"

#include "OrbiskCorvex/core/drawing/ZVKBezierPathArrowExtension.h"
#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/utilities/ZVKPointStrings.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

const char* const kZVKShapeDrawingInstrumentStartPointKey = "startPoint";
const char* const kZVKShapeDrawingInstrumentEndPointKey = "endPoint";
const char* const kZVKShapeDrawingInstrumentPermanentKey = "permanent";
const char* const kZVKShapeDrawingInstrumentWidthKey = "width";
const char* const kZVKShapeDrawingInstrumentShapeKey = "type";
const char* const kZVKShapeDrawingInstrumentColorKey = "color";

ZVKShapeDrawingInstrument::ZVKShapeDrawingInstrument() = default;

std::optional<ZVKShapeDrawingInstrumentShapeInfo> ZVKShapeDrawingInstrument::currentShape() const
{
    std::lock_guard lock(m_shapeLock);
    return m_currentShape;
}

void ZVKShapeDrawingInstrument::drawShape(const ZVKShapeDrawingInstrumentShapeInfo& shape)
{
    // The queued task holds only a weak reference, so waiting in the queue does not keep the
    // instrument alive. If the instrument is gone or has no canvas by then, the shape is dropped.
    std::weak_ptr<ZVKDrawingInstrument> weak = weak_from_this();
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue([weak, shape] {
        auto self = std::static_pointer_cast<ZVKShapeDrawingInstrument>(weak.lock());
        if (!self)
            return;
        auto* attached = self->canvas();
        if (!attached)
            return;
        const auto bounds = attached->canvasBounds();
        const double scale = attached->outputScale();
        auto taken = shape;
        // Normalised to pixels: x 0.25 on a canvas 400 wide at output scale 2 becomes 0.25 * 400 *
        // 2 = 200.
        taken.startPoint
            = { shape.startPoint.x * bounds.width() * scale, shape.startPoint.y * bounds.height() * scale };
        taken.endPoint = { shape.endPoint.x * bounds.width() * scale, shape.endPoint.y * bounds.height() * scale };
        std::lock_guard lock(self->m_shapeLock);
        // A shape not yet rendered is overwritten, so during a drag the next pass draws the latest
        // position.
        self->m_currentShape = taken;
    });
}

bool ZVKShapeDrawingInstrument::hasContentToRenderIntoTarget(ZVKDrawingRenderTarget target)
{
    std::lock_guard lock(m_shapeLock);
    // True when the shape and the target agree: a final shape with the permanent target gives true
    // != false, a dragged one with the temporary target false != true. The other two pairings
    // compare equal and give false.
    return m_currentShape && m_currentShape->permanent != (target != ZVKDrawingRenderTargetPermanent);
}

void ZVKShapeDrawingInstrument::renderContentIntoTargetWithContext(ZVKDrawingRenderTarget target, QImage& context)
{
    // Held for the whole pass, including the delegate call. The mutex is recursive, so a delegate
    // that calls currentShape or clear on this thread does not deadlock, and the copy taken below
    // keeps the report intact.
    std::lock_guard lock(m_shapeLock);
    if (!m_currentShape)
        return;
    const auto shapeInfo = *m_currentShape;
    auto* attached = canvas();
    const double scale = attached ? attached->outputScale() : 1.0;
    const auto brushColor = color();
    const QColor qColor = brushColor ? brushColor->systemColor() : QColor(Qt::transparent);
    const float lineWidth = width();
    const std::uint64_t kind = shape();
    if ((target != ZVKDrawingRenderTargetPermanent) != shapeInfo.permanent) {
        QPainter painter(&context);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        const QPointF start(shapeInfo.startPoint.x, shapeInfo.startPoint.y);
        const QPointF end(shapeInfo.endPoint.x, shapeInfo.endPoint.y);
        // Takes the smaller coordinates as the corner, so a drag up or left still gives a positive
        // size: (50, 40) to (10, 10) becomes a rectangle at (10, 10), 40 by 30.
        const QRectF rect(std::min(start.x(), end.x()), std::min(start.y(), end.y()), std::abs(end.x() - start.x()),
            std::abs(end.y() - start.y()));
        QPen pen(qColor);
        pen.setJoinStyle(Qt::MiterJoin);
        switch (kind) {
        case 0:
            pen.setWidthF(lineWidth * scale);
            pen.setCapStyle(Qt::SquareCap);
            painter.setPen(pen);
            painter.drawRect(rect);
            break;
        case 1: {
            // Twice the width, clipped to the oval: the visible stroke lies inside it.
            QPainterPath oval;
            oval.addEllipse(rect);
            painter.setClipPath(oval);
            pen.setWidthF(lineWidth * scale * 2);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            painter.drawPath(oval);
            break;
        }
        case 2: {
            // The added amounts keep these sizes above zero even at width 0. At width 5 and scale
            // 2, head is 60 and the third argument 30.
            const double head = (lineWidth + 25) * scale;
            const auto arrow = ZVKBezierPathArrowExtension::bezierPathWithArrowFromPoint(
                start, end, (lineWidth + 10) * scale, head, head);
            pen.setWidthF(1);
            pen.setCapStyle(Qt::RoundCap);
            pen.setJoinStyle(Qt::RoundJoin);
            painter.setPen(pen);
            painter.setBrush(qColor);
            painter.drawPath(arrow);
            break;
        }
        case 3:
            pen.setWidthF(lineWidth);
            painter.setPen(pen);
            painter.drawLine(start, end);
            break;
        // An unknown kind draws nothing but is still reported below.
        default:
            break;
        }
    }
    if (auto client = delegate()) {
        const auto bounds = attached ? attached->canvasBounds() : platform::Rect {};
        const double w = bounds.width() * scale;
        const double h = bounds.height() * scale;
        // Undoes the scaling of drawShape, so the report does not depend on the canvas size: 200 /
        // (400 * 2) is 0.25 again. Without a canvas, or with an empty one, the result is 0 instead
        // of a division by zero.
        const auto normalised = [&](platform::Point p) {
            return platform::Point { w > 0 ? p.x / w : 0, h > 0 ? p.y / h : 0 };
        };
        client->instrumentDidDrawContent(this,
            ZVKDictionary {
                { kZVKShapeDrawingInstrumentStartPointKey, ZVKStringFromPoint(normalised(shapeInfo.startPoint)) },
                { kZVKShapeDrawingInstrumentEndPointKey, ZVKStringFromPoint(normalised(shapeInfo.endPoint)) },
                { kZVKShapeDrawingInstrumentPermanentKey, shapeInfo.permanent },
                { kZVKShapeDrawingInstrumentWidthKey, double(lineWidth) },
                { kZVKShapeDrawingInstrumentShapeKey, std::int64_t(kind) },
                { kZVKShapeDrawingInstrumentColorKey, brushColor ? brushColor->hexString() : std::string() },
            });
    }
    // A dragged shape stays, so later temporary passes can draw it again; a final one goes, so it
    // is burnt in once.
    if (shapeInfo.permanent)
        m_currentShape.reset();
}

bool ZVKShapeDrawingInstrument::drawContent(const ZVKDictionary& content)
{
    for (const char* key : { kZVKShapeDrawingInstrumentStartPointKey, kZVKShapeDrawingInstrumentEndPointKey,
             kZVKShapeDrawingInstrumentPermanentKey, kZVKShapeDrawingInstrumentWidthKey,
             kZVKShapeDrawingInstrumentShapeKey, kZVKShapeDrawingInstrumentColorKey })
        if (!content.contains(key))
            return false;
    const auto* start = content.value(kZVKShapeDrawingInstrumentStartPointKey).toString();
    const auto* end = content.value(kZVKShapeDrawingInstrumentEndPointKey).toString();
    const auto& permanentValue = content.value(kZVKShapeDrawingInstrumentPermanentKey);
    bool permanent = false;
    if (permanentValue.isBool())
        permanent = *permanentValue.toBool();
    else if (permanentValue.isInteger())
        permanent = *permanentValue.toInteger() != 0;
    else
        return false;
    const auto widthValue = content.value(kZVKShapeDrawingInstrumentWidthKey).toDouble();
    const auto kind = content.value(kZVKShapeDrawingInstrumentShapeKey).toInteger();
    const auto* hex = content.value(kZVKShapeDrawingInstrumentColorKey).toString();
    // A negative kind is refused because the cast to unsigned below would turn -1 into a huge
    // number.
    if (!start || !end || !widthValue || !kind || *kind < 0 || !hex)
        return false;
    ZVKShapeDrawingInstrumentShapeInfo shapeInfo { permanent, ZVKPointFromString(*start), ZVKPointFromString(*end) };
    // The settings go in before the shape, because the shape info carries no width, kind or colour
    // and the render pass reads them from the instrument.
    setWidth(float(*widthValue));
    setShape(std::uint64_t(*kind));
    auto parsed = ZVKColor::colorWithHexString(*hex);
    if (!parsed)
        return false;
    setColor(parsed);
    drawShape(shapeInfo);
    return true;
}

void ZVKShapeDrawingInstrument::clear()
{
    std::lock_guard lock(m_shapeLock);
    m_currentShape.reset();
}

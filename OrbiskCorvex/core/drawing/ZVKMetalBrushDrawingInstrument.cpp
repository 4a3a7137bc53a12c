/*
 * Turns brush segments into rows of sprites and draws them into the canvas's textures.
 * drawSegments passes each segment to interpolateSegment, which queues its points for the
 * confirmed or the predicted buffer, and then reports to the delegate. A later canvas pass asks
 * hasContentToRenderIntoTarget and has the matching buffer drawn as GL points: confirmed points
 * into the permanent target, predicted ones into the temporary target. drawContent sends stored
 * content down the same path. The point buffers are filled, drawn and emptied on the
 * video-processing queue, which takes the place of a lock.
 */
#include "OrbiskCorvex/core/drawing/ZVKMetalBrushDrawingInstrument.h"

#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"
#include "platform/media/ImageFileReader.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstring>

ZVKMetalBrushDrawingInstrument::ZVKMetalBrushDrawingInstrument()
    : m_pointColorBuffer(std::make_shared<ZVKGpuBuffer>(16))
{
    auto create = [this] {
        m_confirmedPointsBuffer
            = std::make_shared<ZVKDrawingRenderableViewBrushPointsBuffer>(kConfirmedPointsBufferSize);
        // The kinds answer the predicted size; a constructor cannot ask them.
        m_predictedPointsBuffer = std::make_shared<ZVKDrawingRenderableViewBrushPointsBuffer>(1000);
    };
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue(create);
    else
        create();
    // During construction this resolves to this class's setColor, even if a subclass overrides it.
    setColor(ZVKColor::colorWithSystemColor(QColor(Qt::red)));
}

ZVKMetalBrushDrawingInstrument::~ZVKMetalBrushDrawingInstrument() = default;

std::shared_ptr<ZVKColor> ZVKMetalBrushDrawingInstrument::color() const
{
    std::lock_guard lock(m_colorLock);
    return m_brushColor;
}

void ZVKMetalBrushDrawingInstrument::setColor(std::shared_ptr<ZVKColor> color)
{
    if (!color)
        color = ZVKColor::clearColor();
    std::lock_guard lock(m_colorLock);
    // Compares pointers, not values: an equal colour held in another object is stored and copied
    // again.
    if (color == m_brushColor)
        return;
    // The bytes change on the queue that draws the sprites, so a draw does not meet a half-written
    // colour.
    auto store = [&] {
        m_brushColor = color;
        std::memcpy(m_pointColorBuffer->contents(), color->rgba(), 16);
    };
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue(store);
    else
        store();
}

double ZVKMetalBrushDrawingInstrument::_widthCoefficientForForce(double force) const
{
    // Force 1 gives exactly 1 at any positive width, and wider brushes react less. At width 32 the
    // exponent is 5 / 16 = 0.3125, so force 0.5 gives about 0.81; at width 1 the exponent is 5 and
    // the same force gives about 0.03, raised to 0.6.
    const double coefficient = std::pow(force, 5.0 / std::pow(double(width()), 0.8));
    return std::clamp(coefficient, 0.6, 1.4);
}

void ZVKMetalBrushDrawingInstrument::interpolateSegment(const ZVKBrushDrawingInstrumentSegment& segment)
{
    auto* attached = canvas();
    if (!attached)
        return;
    const platform::Rect bounds = attached->canvasBounds();
    // Segment points are fractions of the canvas, scaled here to canvas points; d is the vector
    // from start to end.
    const platform::Point s { segment.startPoint.x * bounds.width(), segment.startPoint.y * bounds.height() };
    const platform::Point d { segment.endPoint.x * bounds.width() - s.x, segment.endPoint.y * bounds.height() - s.y };
    const float length = std::sqrt(float(d.x * d.x + d.y * d.y));
    // Such a short segment adds no sprites, though drawSegments still reports it to the delegate.
    if (length < 0.1f)
        return;
    // Sprites lie at most half a canvas point apart: a length of 2.5 rounds up to 3 and gives 6
    // sprites, at t = 0, 1/6 and so on to 5/6.
    const std::uint64_t count = std::max<std::uint64_t>(1, std::uint64_t(std::ceil(length)) * 2);
    double w = width();
    if (segment.stylusTouch && considerStylusTouchForce())
        w *= _widthCoefficientForForce(segment.force);
    // Converts the width to pixels: width 4 at output scale 2 gives a sprite size of 8.
    const float pointSize = float(w * attached->outputScale());
    // The task holds the buffer by shared pointer, so it can still run after the instrument is
    // gone.
    auto buffer = segment.predicted ? m_predictedPointsBuffer : m_confirmedPointsBuffer;
    // The end itself is not stamped: the next segment's first point falls there.
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue([buffer, s, d, count, pointSize] {
        for (std::uint64_t i = 0; i < count; ++i) {
            const float t = float(i) / float(count);
            // When the buffer is full, the points already added stay and the rest of the segment
            // is dropped.
            if (!buffer->appendPoint(float(s.x + d.x * t), float(s.y + d.y * t), pointSize))
                break;
        }
    });
}

void ZVKMetalBrushDrawingInstrument::drawSegments(const ZVKBrushSegments& segments)
{
    for (const auto& segment : segments)
        interpolateSegment(segment);
    auto client = delegate();
    if (!client)
        return;
    // This message goes out for an empty list too, then with a default point.
    client->instrumentDidDrawAtPoint(this, segments.empty() ? platform::Point {} : segments.front().startPoint);
    ZVKValue::Array confirmed;
    // Predicted segments are provisional, so they are left out of the content that can be
    // replayed; a batch holding nothing else sends no content.
    for (const auto& segment : segments)
        if (!segment.predicted)
            confirmed.push_back(segment.convertToDictionary());
    if (confirmed.empty())
        return;
    auto brushColor = color();
    client->instrumentDidDrawContent(this,
        ZVKDictionary { { "w", double(width()) }, { "c", brushColor->hexString() }, { "s", std::move(confirmed) } });
}

bool ZVKMetalBrushDrawingInstrument::drawContent(const ZVKDictionary& content)
{
    if (!content.contains("w") || !content.contains("c") || !content.contains("s"))
        return false;
    const auto widthValue = content.value("w").toDouble();
    const auto* hex = content.value("c").toString();
    const auto* list = content.value("s").toArray();
    if (!widthValue || !hex || !list)
        return false;
    setWidth(float(*widthValue));
    auto parsed = ZVKColor::colorWithHexString(*hex);
    if (!parsed)
        return false;
    setColor(parsed);
    // The whole list is converted before anything is drawn, so a malformed element leaves no
    // partial stroke.
    ZVKBrushSegments segments;
    for (const auto& element : *list) {
        const auto* dictionary = element.toDictionary();
        if (!dictionary)
            return false;
        segments.push_back(ZVKBrushDrawingInstrumentSegment::segmentWithDictionary(*dictionary));
    }
    // Replay counts as ordinary drawing: the delegate is told again, and the replayed width and
    // colour remain set on the instrument.
    drawSegments(segments);
    return true;
}

void ZVKMetalBrushDrawingInstrument::clear()
{
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue(
        [confirmed = m_confirmedPointsBuffer, predicted = m_predictedPointsBuffer] {
            confirmed->clear();
            predicted->clear();
        });
}

// Drops the provisional points alone; confirmed points waiting for a permanent pass stay.
void ZVKMetalBrushDrawingInstrument::clearPredictedPointsBuffer()
{
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue(
        [predicted = m_predictedPointsBuffer] { predicted->clear(); });
}

// Reads the counts without a lock, which relies on being called on the video-processing queue,
// where points are added.
bool ZVKMetalBrushDrawingInstrument::hasContentToRenderIntoTarget(ZVKDrawingRenderTarget target)
{
    if (target == ZVKDrawingRenderTargetPermanent)
        return m_confirmedPointsBuffer->size() > 0;
    if (target == ZVKDrawingRenderTargetTemporary)
        return m_predictedPointsBuffer->size() > 0;
    return false;
}

void ZVKMetalBrushDrawingInstrument::renderContentIntoTargetWithMetalTexture(
    ZVKDrawingRenderTarget target, const ZVKTextureRef& texture, bool waitForCompletion)
{
    auto* attached = canvas();
    // Leaving early keeps the points, so a later pass can draw them once the canvas has bounds and
    // the application is active.
    if (!attached || attached->canvasBounds() == platform::Rect {} || !attached->applicationIsActive())
        return;
    if (target == ZVKDrawingRenderTargetPermanent) {
        drawPointsBuffer(*m_confirmedPointsBuffer, texture, waitForCompletion);
        // These points now belong to the permanent content; kept here, they would be blended in
        // again at the next pass.
        m_confirmedPointsBuffer->clear();
    } else if (target == ZVKDrawingRenderTargetTemporary) {
        drawPointsBuffer(*m_predictedPointsBuffer, texture, waitForCompletion);
        // If they are kept, the next pass draws them again, as the temporary buffer is rebuilt
        // from the permanent one each time.
        if (clearPredictedBufferAfterScreenUpdate())
            m_predictedPointsBuffer->clear();
    }
}

void ZVKMetalBrushDrawingInstrument::drawPointsBuffer(
    ZVKDrawingRenderableViewBrushPointsBuffer& points, const ZVKTextureRef& texture, bool waitForCompletion)
{
    if (points.size() == 0 || !texture)
        return;
    auto* attached = canvas();
    auto state = brushRenderPipelineState();
    auto brush = brushTexture();
    if (!attached || !state || !brush)
        return;
    if (!m_renderer)
        m_renderer = ZVKMetalTextureRenderer::create();
    if (!m_renderer || !m_renderer->configureWithTargetTexture(texture, true))
        return;
    m_renderer->setRenderPipelineState(state);
    m_renderer->setInputTexture(brush, 0);
    if (!m_renderer->startRendering())
        return;
    auto projection = attached->projectionMatrixBuffer();
    m_renderer->renderSpriteWithPrimitivesOfType(
        ZVKPrimitiveTypePoint, 0, points.size(), nullptr, nullptr,
        [&](ZVKRenderCommandEncoder& encoder) {
            // The slot numbers must agree with the brush shaders: projection, positions and sizes
            // for the vertex shader, the colour for the fragment shader.
            encoder.setVertexBuffer(projection, 0, 0);
            encoder.setVertexBuffer(points.vertices(), 0, 1, ZVKDrawingRenderableViewBrushPointsBuffer::kVertexStride);
            encoder.setVertexBuffer(points.width(), 0, 2, ZVKDrawingRenderableViewBrushPointsBuffer::kWidthStride);
            encoder.setFragmentBuffer(m_pointColorBuffer, 0, 0);
        },
        nullptr);
    m_renderer->completeRenderingWithHandler(nullptr, waitForCompletion);
}

ZVKTextureRef ZVKMetalBrushDrawingInstrument::textureFromURL(const QString& path)
{
    const QImage image = platform::ImageFileReader::read(path);
    if (image.isNull())
        return nullptr;
    return ZVKTextureLoader::textureFromImage(image);
}

ZVKTextureRef ZVKMetalBrushDrawingInstrument::loadedTexture(const QString& path)
{
    std::lock_guard lock(m_resourcesLock);
    if (!m_brushTextureLoaded) {
        m_brushTexture = textureFromURL(path);
        // Set even when loading failed, so a missing image is not read again at every pass; the
        // texture stays null and drawPointsBuffer draws nothing. The first path asked for wins, so
        // an instrument must keep to one.
        m_brushTextureLoaded = true;
    }
    return m_brushTexture;
}

ZVKTextureRef ZVKMetalBrushDrawingInstrument::brushTexture()
{
    return loadedTexture(QStringLiteral(":/OrbiskCorvex/Brush.png"));
}

ZVKRenderPipelineStateRef ZVKMetalBrushDrawingInstrument::brushStateWithBlending(std::uint64_t blending)
{
    std::lock_guard lock(m_resourcesLock);
    // The first blending asked for is kept for the instrument's life. A failed attempt leaves the
    // state null, and the next call tries again.
    if (!m_brushRenderPipelineState) {
        auto* driver = ZVKMetalDriver::sharedDriver();
        // drawPointsBuffer gets here from the video-processing queue itself, so this relies on the
        // driver running the task in place there.
        driver->runSynchronouslyOnVideoProcessingQueue([&] {
            auto vertex = driver->newFunctionWithName("defaultBrushVertexShader");
            auto fragment = driver->newFunctionWithName("defaultBrushFragmentShader");
            if (vertex && fragment)
                m_brushRenderPipelineState
                    = driver->pipelineStateGenerator()->generateCachedState(vertex, fragment, blending);
        });
    }
    return m_brushRenderPipelineState;
}

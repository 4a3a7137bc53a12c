#include "KalvoCompanion/avatar/MTKImageView.h"

#include "platform/core/PixelFormat.h"
#include "platform/media/ImageFileReader.h"

#include <QMetaObject>
#include <QPainter>
#include <QResizeEvent>
#include <QThread>

#include <cmath>

namespace kalvo {

namespace imageview {

std::optional<ContentMode> contentMode(int rawValue)
{
    if (rawValue < 0 || rawValue > 2)
        return std::nullopt;
    return ContentMode(rawValue);
}

const char* caseName(ContentMode mode)
{
    switch (mode) {
    case ContentMode::scaleToFill:
        return "scaleToFill";
    case ContentMode::scaleAspectFill:
        return "scaleAspectFill";
    case ContentMode::scaleAspectFit:
        return "scaleAspectFit";
    }
    return "";
}

std::optional<Quad> makeVertices(QSize textureSize, QSizeF drawableSize, ContentMode mode, ContentFlip flip,
    const std::optional<QRectF>& cropRect, const platform::Logger* logger)
{
    float sx = 1;
    float sy = 1;
    if (mode == ContentMode::scaleAspectFit && logger)
        logger->logFault(QStringLiteral("Unsupported content mode: %1.").arg(QLatin1String(caseName(mode))));
    if (mode == ContentMode::scaleAspectFill) {
        float w = float(textureSize.width());
        float h = float(textureSize.height());
        if (cropRect) {
            w *= float(cropRect->width());
            h *= float(cropRect->height());
        }
        const float dw = float(drawableSize.width());
        const float dh = float(drawableSize.height());
        if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0)
            return std::nullopt;
        if (dw / dh < w / h)
            sx = (w * dh) / (h * dw);
        else
            sy = (h * dw) / (w * dh);
    }
    const float x = sx * (flip.contains(ContentFlip::horizontal) ? -1.0f : 1.0f);
    const float y = sy * (flip.contains(ContentFlip::vertical) ? -1.0f : 1.0f);
    return Quad { Vertex { -x, y, 0, 1 }, Vertex { x, y, 0, 1 }, Vertex { -x, -y, 0, 1 }, Vertex { x, -y, 0, 1 } };
}

TexCoords makeTexCoords(const std::optional<QRectF>& cropRect)
{
    if (!cropRect)
        return TexCoords { { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } } };
    const float minX = float(cropRect->left());
    const float maxX = float(cropRect->right());
    const float minY = float(cropRect->top());
    const float maxY = float(cropRect->bottom());
    return TexCoords { { { minX, minY }, { maxX, minY }, { minX, maxY }, { maxX, maxY } } };
}

QRectF targetRect(const Quad& quad, QSizeF viewSize)
{
    // Half extents in NDC; the view spans -1..1 on both axes.
    const double x = std::abs(double(quad[1][0]));
    const double y = std::abs(double(quad[0][1]));
    const double width = viewSize.width() * x;
    const double height = viewSize.height() * y;
    return QRectF((viewSize.width() - width) / 2, (viewSize.height() - height) / 2, width, height);
}

QRectF sourceRect(const TexCoords& coords, QSize textureSize)
{
    const double u0 = coords[0][0];
    const double v0 = coords[0][1];
    const double u1 = coords[3][0];
    const double v1 = coords[3][1];
    return QRectF(u0 * textureSize.width(), v0 * textureSize.height(), (u1 - u0) * textureSize.width(),
        (v1 - v0) * textureSize.height());
}

} // namespace imageview

namespace {

bool holdsBgra(QImage::Format format)
{
    // QImage's 32-bit ARGB formats are B, G, R, A bytes in memory on little-endian machines.
    return format == QImage::Format_ARGB32 || format == QImage::Format_ARGB32_Premultiplied
        || format == QImage::Format_RGB32;
}

platform::Error textureError(const QString& message)
{
    return platform::Error { QStringLiteral("MTKImageView.Failure"), 5, message };
}

} // namespace

MTKImageView::MTKImageView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

MTKImageView::~MTKImageView() = default;

void MTKImageView::invalidateGeometry()
{
    m_vertices.reset();
    update();
}

void MTKImageView::setTexture(const QImage& texture)
{
    m_texture = texture;
    invalidateGeometry();
}

void MTKImageView::setContentMode(ContentMode mode)
{
    m_contentMode = mode;
    invalidateGeometry();
}

void MTKImageView::setMask(const std::optional<QPainterPath>& mask)
{
    m_mask = mask;
    update();
}

void MTKImageView::setContentFlip(ContentFlip flip)
{
    m_contentFlip = flip;
    invalidateGeometry();
}

void MTKImageView::setCropRect(const std::optional<QRectF>& rect)
{
    m_cropRect = rect;
    const auto share = [](double side) { return std::isfinite(side) && side > 0 && side < 1 ? side : 1.0; };
    m_cropWidth.store(rect ? share(rect->width()) : 1.0, std::memory_order_relaxed);
    m_cropHeight.store(rect ? share(rect->height()) : 1.0, std::memory_order_relaxed);
    m_texCoords.reset();
    invalidateGeometry();
}

void MTKImageView::setBackgroundColor(const QColor& color)
{
    m_backgroundColor = color;
    update();
}

void MTKImageView::setCornerRadius(qreal radius)
{
    m_cornerRadius = radius;
    update();
}

platform::Result<void> MTKImageView::setImage(const QImage& image)
{
    if (image.isNull() || !holdsBgra(image.format())) {
        m_logger.logFault(QStringLiteral("Unable to create texture: the image is not 8-bit BGRA."));
        return textureError(QStringLiteral("The image is not 8-bit BGRA."));
    }
    if (QThread::currentThread() == thread()) {
        setTexture(image);
        return {};
    }
    QMutexLocker lock(&m_pendingMutex);
    m_pending = image;
    if (!m_applyQueued) {
        m_applyQueued = true;
        QMetaObject::invokeMethod(this, &MTKImageView::applyPending, Qt::QueuedConnection);
    }
    return {};
}

platform::Result<void> MTKImageView::setImage(const QString& path)
{
    const QImage image = platform::ImageFileReader::read(path);
    if (image.isNull()) {
        m_logger.logFault(QStringLiteral("Unable to create texture from the image file."));
        return textureError(QStringLiteral("Could not read the image file '%1'.").arg(path));
    }
    return setImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

platform::Result<void> MTKImageView::setImage(const platform::PixelBufferRef& pixelBuffer)
{
    if (!pixelBuffer || pixelBuffer->pixelFormat() != platform::PixelFormat::bgra32 || pixelBuffer->planeCount() < 1) {
        m_logger.logFault(QStringLiteral("Unable to create texture: the pixel buffer is not 8-bit BGRA."));
        return textureError(QStringLiteral("The pixel buffer is not 8-bit BGRA."));
    }
    // The image keeps the buffer alive for as long as it is shown.
    auto* keep = new platform::PixelBufferRef(pixelBuffer);
    const QImage image(
        pixelBuffer->data(0), pixelBuffer->width(), pixelBuffer->height(), pixelBuffer->bytesPerRow(0),
        QImage::Format_ARGB32_Premultiplied, [](void* info) { delete static_cast<platform::PixelBufferRef*>(info); },
        keep);
    return setImage(image);
}

void MTKImageView::applyPending()
{
    std::optional<QImage> image;
    {
        QMutexLocker lock(&m_pendingMutex);
        image.swap(m_pending);
        m_applyQueued = false;
    }
    if (image)
        setTexture(*image);
}

QSize MTKImageView::targetPixelSize() const
{
    return QSize(m_targetWidth.load(std::memory_order_relaxed), m_targetHeight.load(std::memory_order_relaxed));
}

QSize MTKImageView::texturePixelSize() const
{
    const QSize target = targetPixelSize();
    return QSize(int(std::ceil(target.width() / m_cropWidth.load(std::memory_order_relaxed))),
        int(std::ceil(target.height() / m_cropHeight.load(std::memory_order_relaxed))));
}

std::optional<imageview::Quad> MTKImageView::vertices()
{
    // An aspect-filled quad depends on the view's size: keeping the old one after a resize would
    // stretch the image.
    const QSizeF drawable = QSizeF(size()) * devicePixelRatioF();
    if (drawable != m_verticesDrawable)
        m_vertices.reset();
    if (!m_vertices && !m_texture.isNull()) {
        m_vertices
            = imageview::makeVertices(m_texture.size(), drawable, m_contentMode, m_contentFlip, m_cropRect, &m_logger);
        m_verticesDrawable = drawable;
    }
    return m_vertices;
}

void MTKImageView::resizeEvent(QResizeEvent* event)
{
    const QSize pixels = event->size() * devicePixelRatioF();
    m_targetWidth.store(pixels.width(), std::memory_order_relaxed);
    m_targetHeight.store(pixels.height(), std::memory_order_relaxed);
    m_logger.logDebug(
        QStringLiteral("Drawable size will change to: %1 x %2.").arg(pixels.width()).arg(pixels.height()));
    QWidget::resizeEvent(event);
}

void MTKImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    if (m_cornerRadius > 0)
        clip.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
    else
        clip.addRect(QRectF(rect()));
    if (m_mask)
        clip = clip.intersected(*m_mask);
    painter.setClipPath(clip);
    if (m_backgroundColor.isValid())
        painter.fillRect(rect(), m_backgroundColor);
    if (m_texture.isNull())
        return;
    const auto quad = vertices();
    if (!m_texCoords)
        m_texCoords = imageview::makeTexCoords(m_cropRect);
    if (!quad) {
        m_logger.logFault(QStringLiteral("Failed to prepare vertex buffers."));
        return;
    }
    const QRectF target = imageview::targetRect(*quad, QSizeF(size()));
    const QRectF source = imageview::sourceRect(*m_texCoords, m_texture.size());
    // Corner 1 (top right) with a negative x, or corner 0 with a negative y, means a mirrored axis.
    const bool mirrorX = (*quad)[1][0] < 0;
    const bool mirrorY = (*quad)[0][1] < 0;
    const QPointF centre = target.center();
    QTransform flip;
    flip.translate(centre.x(), centre.y());
    flip.scale(mirrorX ? -1 : 1, mirrorY ? -1 : 1);
    flip.translate(-centre.x(), -centre.y());
    painter.setTransform(flip, true);
    const bool oneToOne
        = qFuzzyCompare(target.width(), source.width()) && qFuzzyCompare(target.height(), source.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !oneToOne);
    painter.drawImage(target, m_texture, source);
}

} // namespace kalvo

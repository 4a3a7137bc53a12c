#pragma once

#include "platform/core/Error.h"
#include "platform/core/Logger.h"
#include "platform/core/PixelBuffer.h"

#include <QImage>
#include <QMutex>
#include <QPainterPath>
#include <QWidget>

#include <array>
#include <atomic>
#include <optional>

namespace kalvo {

// Whether a view's owner shows frames flat or hands them to the depth pipeline.
enum class RenderingMode { regular, depth };

// The geometry of an image view, free of any widget: one quad in normalised device coordinates
// (x right, y up, -1..1 spans the view) and the texture coordinates of its corners.
namespace imageview {

enum class ContentMode { scaleToFill = 0, scaleAspectFill = 1, scaleAspectFit = 2 };
std::optional<ContentMode> contentMode(int rawValue);
const char* caseName(ContentMode mode);

struct ContentFlip {
    int rawValue = 0;
    static constexpr int horizontal = 1;
    static constexpr int vertical = 2;
    bool contains(int option) const { return (rawValue & option) == option; }
    bool operator==(const ContentFlip&) const = default;
};

using Vertex = std::array<float, 4>; // x, y, z = 0, w = 1
using Quad = std::array<Vertex, 4>; // top-left, top-right, bottom-left, bottom-right
using TexCoords = std::array<std::array<float, 2>, 4>; // (u, v) in the same corner order

// Nothing when aspect-fill meets a zero or negative size. `logger` gets the line for the
// unsupported aspect-fit mode.
std::optional<Quad> makeVertices(QSize textureSize, QSizeF drawableSize, ContentMode mode, ContentFlip flip,
    const std::optional<QRectF>& cropRect, const platform::Logger* logger = nullptr);
// The crop rectangle's corners (normalised, origin top left), or the whole texture.
TexCoords makeTexCoords(const std::optional<QRectF>& cropRect);

// Where a quad lands in a view of `viewSize` pixels: the (possibly overflowing) target rectangle;
// the signs of the quad's corners say which axes are mirrored.
QRectF targetRect(const Quad& quad, QSizeF viewSize);
// The texture pixels a set of texture coordinates selects.
QRectF sourceRect(const TexCoords& coords, QSize textureSize);

} // namespace imageview

// Shows one image, scaled to fill or to cover the view, optionally mirrored, cropped and clipped
// to a path. Paints only when something that changes the picture changes.
class MTKImageView : public QWidget {
    Q_OBJECT
public:
    using ContentMode = imageview::ContentMode;
    using ContentFlip = imageview::ContentFlip;

    explicit MTKImageView(QWidget* parent = nullptr);
    ~MTKImageView() override;

    const QImage& texture() const { return m_texture; }
    void setTexture(const QImage& texture);
    ContentMode contentMode() const { return m_contentMode; }
    void setContentMode(ContentMode mode);
    const std::optional<QPainterPath>& mask() const { return m_mask; }
    void setMask(const std::optional<QPainterPath>& mask);
    ContentFlip contentFlip() const { return m_contentFlip; }
    void setContentFlip(ContentFlip flip);
    const std::optional<QRectF>& cropRect() const { return m_cropRect; }
    void setCropRect(const std::optional<QRectF>& rect);
    RenderingMode renderingMode() const { return m_renderingMode; }
    void setRenderingMode(RenderingMode mode) { m_renderingMode = mode; }
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor& color);
    qreal cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(qreal radius);

    // Any thread. The image must hold BGRA bytes (QImage::Format_ARGB32, _Premultiplied or RGB32
    // on this little-endian platform); anything else is refused and the shown image stays.
    platform::Result<void> setImage(const QImage& image);
    // Any thread: an image file, converted as needed.
    platform::Result<void> setImage(const QString& path);
    // Any thread: plane 0 of a BGRA pixel buffer, wrapped without a copy while shown.
    platform::Result<void> setImage(const platform::PixelBufferRef& pixelBuffer);

    // The view's size in device pixels, readable from any thread, so producers can send images
    // that paint 1:1.
    QSize targetPixelSize() const;
    // Any thread: the texture size that paints 1:1 through the crop rectangle (the view's size
    // over the crop's share of the texture), so producers decode no smaller than that.
    QSize texturePixelSize() const;

    // The cached quad (computed on demand for the current size); nothing when there is none.
    std::optional<imageview::Quad> vertices();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void invalidateGeometry();
    void applyPending();

    platform::Logger m_logger { "MTKImageView" };
    QImage m_texture;
    ContentMode m_contentMode = ContentMode::scaleToFill;
    std::optional<QPainterPath> m_mask;
    ContentFlip m_contentFlip;
    std::optional<QRectF> m_cropRect;
    RenderingMode m_renderingMode = RenderingMode::regular;
    std::optional<imageview::TexCoords> m_texCoords;
    std::optional<imageview::Quad> m_vertices;
    QSizeF m_verticesDrawable;
    QColor m_backgroundColor;
    qreal m_cornerRadius = 0;

    // Latest image handed over from another thread; one queued applyPending() takes it.
    QMutex m_pendingMutex;
    std::optional<QImage> m_pending;
    bool m_applyQueued = false;
    std::atomic<int> m_targetWidth { 0 };
    std::atomic<int> m_targetHeight { 0 };
    std::atomic<double> m_cropWidth { 1 };
    std::atomic<double> m_cropHeight { 1 };
};

} // namespace kalvo

/*
 * Shows a content widget of video size scaled to this view, and can lay a frozen picture over it.
 * The widget sits in a scene, and a graphics view scales that scene while the widget's own layout
 * stays at video size. A resize and a new video size both go through alignContentViewSize(), which
 * brings size, transform and geometries into step. A snapshot is grabbed from the graphics view,
 * copied into a pixel buffer and drawn by a display view stacked on top.
 */
#include "OrbiskCorvex/core/views/ZVKComposingBackgroundView.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QResizeEvent>

#include <cstring>

ZVKComposingBackgroundView::ZVKComposingBackgroundView(QWidget* parent)
    : QWidget(parent)
{
    m_scene = new QGraphicsScene(this);
    m_graphicsView = new QGraphicsView(m_scene, this);
    // With no frame, no scroll bars and a top-left alignment, the scene's corner sits on the
    // view's corner and the scaled scene can fill it exactly.
    m_graphicsView->setFrameShape(QFrame::NoFrame);
    m_graphicsView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_graphicsView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_graphicsView->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_graphicsView->setGeometry(rect());
    m_contentView = new QWidget();
    m_contentView->resize(m_videoSize);
    m_proxy = m_scene->addWidget(m_contentView);
    m_snapshotView = new ZVKPixelBufferDisplayView(this);
    m_snapshotView->setGeometry(rect());
    m_snapshotView->hide();
}

ZVKComposingBackgroundView::~ZVKComposingBackgroundView() = default;

void ZVKComposingBackgroundView::setContentView(QWidget* view)
{
    if (view != m_contentView)
        m_contentView = view;
}

void ZVKComposingBackgroundView::setVideoSize(QSize size)
{
    if (size == m_videoSize)
        return;
    m_videoSize = size;
    alignContentViewSize();
}

void ZVKComposingBackgroundView::alignContentViewSize()
{
    ++m_alignments;
    // Null if the content widget has been destroyed or the reference was set to null.
    if (m_contentView)
        m_contentView->resize(m_videoSize);
    const bool empty = m_videoSize.isEmpty();
    // The axes scale separately, so another aspect ratio stretches the content: 1920 x 1080 in a
    // 960 x 1080 view gives 0.5 across and 1 down. An empty video size would divide by zero and
    // gets the identity instead.
    m_contentTransform = empty
        ? QTransform()
        : QTransform::fromScale(double(width()) / m_videoSize.width(), double(height()) / m_videoSize.height());
    m_graphicsView->setGeometry(rect());
    m_graphicsView->setSceneRect(QRectF(QPointF(), QSizeF(m_videoSize)));
    m_graphicsView->setTransform(m_contentTransform);
    m_snapshotView->setGeometry(rect());
}

void ZVKComposingBackgroundView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    alignContentViewSize();
}

void ZVKComposingBackgroundView::createContentSnapshot()
{
    if (!window()->isVisible() || width() <= 0 || height() <= 0)
        return;
    // The view's current look, at the screen's pixels.
    const QImage image = m_graphicsView->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return;
    ZVKPixelBufferAttributes attributes;
    attributes.setPixelBufferWidth(std::uint64_t(image.width()), std::uint64_t(image.height()));
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    attributes.metalCompatibility = true;
    attributes.ioSurfaceProperties = true;
    auto buffer = m_pixelBufferPoolManager.createPixelBufferWithAttributes(attributes);
    if (!buffer)
        return;
    buffer->lockBaseAddress();
    // Row by row, because the buffer's rows may be padded beyond the image's: at 100 pixels wide,
    // 400 bytes are copied and the destination still advances by bytesPerRow().
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow(), image.constScanLine(y),
            std::size_t(image.width()) * 4);
    buffer->unlockBaseAddress();
    m_snapshotBuffer = buffer;
    m_snapshotView->drawPixelBuffer(buffer.get());
    m_snapshotView->show();
    m_snapshotView->raise();
}

void ZVKComposingBackgroundView::removeContentSnapshot()
{
    m_snapshotView->hide();
    m_snapshotView->clear();
}

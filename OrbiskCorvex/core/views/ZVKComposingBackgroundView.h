#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/core/views/ZVKPixelBufferDisplayView.h"

#include <QPointer>
#include <QTransform>
#include <QWidget>

class QGraphicsProxyWidget;
class QGraphicsScene;
class QGraphicsView;

// Hosts a content view laid out in the video's coordinates (1920 x 1080 unless set) and shows it
// scaled to fill this view; it can freeze its look as a snapshot shown over the content. The
// content keeps its own coordinates (the composer's capture view), so it is scaled on screen
// through a graphics-view proxy, which also maps input back into it.
class ZVK_EXPORT ZVKComposingBackgroundView : public QWidget {
public:
    explicit ZVKComposingBackgroundView(QWidget* parent = nullptr);
    ~ZVKComposingBackgroundView() override;

    QWidget* contentView() const { return m_contentView; }
    // Replaces the reference only; hosting the new view is the caller's part.
    void setContentView(QWidget* view);
    QSize videoSize() const { return m_videoSize; }
    void setVideoSize(QSize size);
    // The scale the content is shown at.
    QTransform contentTransform() const { return m_contentTransform; }
    int alignmentsCount() const { return m_alignments; }

    // Only in a shown window: the view's current look, shown over the content.
    void createContentSnapshot();
    void removeContentSnapshot();
    ZVKPixelBufferDisplayView* snapshotView() const { return m_snapshotView; }
    platform::PixelBuffer* snapshotBuffer() const { return m_snapshotBuffer.get(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void alignContentViewSize();

    QGraphicsScene* m_scene = nullptr;
    QGraphicsView* m_graphicsView = nullptr;
    QGraphicsProxyWidget* m_proxy = nullptr;
    QPointer<QWidget> m_contentView;
    QSize m_videoSize { 1920, 1080 };
    QTransform m_contentTransform;
    ZVKPixelBufferDisplayView* m_snapshotView = nullptr;
    PixelBufferRef m_snapshotBuffer;
    ZVKPixelBufferPoolManager m_pixelBufferPoolManager;
    int m_alignments = 0;
};

/*
 * Couples a live web page with numbered snapshots of it. A render produces a ZVKWebRenderInfo,
 * which reaches the delegate after the completion has run. The interaction settings are passed
 * straight to the web view child, whereas the metadata and the delegate are kept here until a
 * render uses them.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/core/views/ZVKCustomWKWebView.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

#include <QUrl>

#include <memory>

class ZVKWebRenderableView;

// One snapshot of a web renderable view.
class ZVK_EXPORT ZVKWebRenderInfo {
public:
    // The parameters share the fields' names. Inside the initialisers the plain name means the
    // parameter, so std::move takes from the argument and not from the const field.
    ZVKWebRenderInfo(platform::Rect bounds, std::uint64_t renderSequenceNumber, std::uint64_t customUserMetadata,
        QImage snapshotImage)
        : webViewBounds(bounds)
        , renderSequenceNumber(renderSequenceNumber)
        , customUserMetadata(customUserMetadata)
        , snapshotImage(std::move(snapshotImage))
    {
    }
    // In widget units with the origin at 0,0. The snapshot is in device pixels, so a web view 800
    // wide gives an image 1600 wide at a device pixel ratio of 2.
    const platform::Rect webViewBounds;
    const std::uint64_t renderSequenceNumber;
    const std::uint64_t customUserMetadata;
    const QImage snapshotImage;
};

class ZVK_EXPORT ZVKWebRenderableViewDelegate {
public:
    virtual ~ZVKWebRenderableViewDelegate() = default;
    // Does nothing by default, so overriding is optional. Copy the info to keep it, as the view
    // drops it once the render ends.
    virtual void renderableViewDidRenderInfo(ZVKWebRenderableView*, const ZVKWebRenderInfo&) { }
};

// A web page in an interactive web view; the composer gets snapshots of it, one at a time.
// The page is requested once per URL.
class ZVK_EXPORT ZVKWebRenderableView : public ZVKRenderableView {
public:
    explicit ZVKWebRenderableView(QWidget* parent = nullptr, const QUrl& url = {});

    const QUrl& url() const { return m_url; }
    void setUrl(const QUrl& url);
    ZVKCustomWKWebView* webView() const { return m_webView; }
    bool contextMenuEnabled() const { return m_webView->contextMenuEnabled(); }
    void setContextMenuEnabled(bool enabled) { m_webView->setContextMenuEnabled(enabled); }
    bool shouldAcceptFirstResponder() const { return m_webView->shouldAcceptFirstResponder(); }
    void setShouldAcceptFirstResponder(bool accept) { m_webView->setShouldAcceptFirstResponder(accept); }
    bool isRendering() const { return m_isRendering; }
    // Setting true by hand makes renders be refused until it is set to false again.
    void setIsRendering(bool rendering) { m_isRendering = rendering; }
    std::uint64_t renderCount() const { return m_renderCount; }
    std::uint64_t customUserMetadata() const { return m_customUserMetadata; }
    void setCustomUserMetadata(std::uint64_t metadata) { m_customUserMetadata = metadata; }
    // Shared ownership: the view keeps the delegate alive until another one, or null, replaces it.
    void setRenderDelegate(std::shared_ptr<ZVKWebRenderableViewDelegate> delegate)
    {
        m_renderDelegate = std::move(delegate);
    }

    // An empty completion means no render at all, even with a delegate set.
    void performRenderWithCompletion(RenderCompletion completion) override;
    // The snapshot's pixels in a pool buffer: copied row by row when they already have its
    // layout, drawn otherwise. Null without a buffer.
    PixelBufferRef retainedPixelBufferFromImage(const QImage& image);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void finish(const RenderCompletion& completion, bool success, const std::shared_ptr<ZVKWebRenderInfo>& info);

    ZVKCustomWKWebView* m_webView = nullptr;
    ZVKPixelBufferPoolManager m_pixelBufferPoolManager;
    QUrl m_url;
    std::uint64_t m_renderCount = 0;
    bool m_isRendering = false;
    std::shared_ptr<ZVKWebRenderableViewDelegate> m_renderDelegate;
    std::uint64_t m_customUserMetadata = 0;
};

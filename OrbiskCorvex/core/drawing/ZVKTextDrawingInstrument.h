#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKDrawingInstrument.h"
#include "OrbiskCorvex/core/drawing/_ZVKTextDraft.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <QFont>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

ZVK_EXPORT extern const char* const kZVKTextDrawingInstrumentTextLocationKey;
ZVK_EXPORT extern const char* const kZVKTextDrawingInstrumentTextKey;
ZVK_EXPORT extern const char* const kZVKTextDrawingInstrumentTextAttributesKey;
ZVK_EXPORT extern const char* const kZVKTextDrawingInstrumentTextFontNameAttributesKey;
ZVK_EXPORT extern const char* const kZVKTextDrawingInstrumentTextFontSizeAttributesKey;
ZVK_EXPORT extern const char* const kZVKTextDrawingInstrumentTextDidEndEditingKey;

// Text typed onto the canvas: a click places a live text draft; while the user types, the draft
// is rendered (at most once per 50 ms) into an image the canvas shows in its temporary buffer;
// ending the edit, clicking elsewhere or flushing burns the last image into the permanent
// buffer. Every change is reported as dictionaries `drawContent` replays. Locations in the
// dictionaries are normalised with y measured from the bottom edge, as stored drawings have it.
// Main thread, except the canvas hooks (video-processing queue).
class ZVK_EXPORT ZVKTextDrawingInstrument : public ZVKDrawingInstrument,
                                            public _ZVKTextDraftDelegate,
                                            public _ZVKInternalNSTextFieldDelegate {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ZVKTextDrawingInstrument();
    ~ZVKTextDrawingInstrument() override;

    QFont font() const;
    void setFont(const QFont& font);
    std::shared_ptr<ZVKColor> color() const override;
    void setColor(std::shared_ptr<ZVKColor> color) override;

    // A click at `location` (canvas points, y down).
    void drawTextInLocation(QPointF location);
    void flush();
    void clear() override;
    void detachFromCanvas() override;
    bool drawContent(const ZVKDictionary& content) override;
    bool hasContentToRenderIntoTarget(ZVKDrawingRenderTarget target) override;
    ZVKDrawingRenderingType renderingType() const override { return ZVKDrawingRenderingTypeContext; }
    void renderContentIntoTargetWithContext(ZVKDrawingRenderTarget target, QImage& context) override;

    void textDraftDidBeginEditing(_ZVKTextDraft* draft) override;
    void textDraftDidChange(_ZVKTextDraft* draft) override;
    void textDraftDidEndEditing(_ZVKTextDraft* draft) override;
    void textFieldBecomeFirstResponder(_ZVKInternalNSTextField* field) override;

    _ZVKTextDraft* textDraft() const { return m_textDraft.get(); }
    // Renderings of the draft made so far (coalesced typing shows as one).
    std::uint64_t renderingsCount() const { return m_renderingsCount.load(); }
    // The clock of the 50 ms coalescing (tests inject one).
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    QRect draftFrameForClick(QPointF location) const;
    void _createRenderableTextDraftAtOrigin(QPointF location, bool isFirstResponder);
    void _dispatchTextRendering();
    void _drawContentImageInContextForTextDraft(bool forceUpdate, bool withoutCarriage);
    void _didDrawContent();
    void _renderWithoutCarriage();
    void _removeTextDraft();
    ZVKDictionary contentDictionary() const;
    platform::Point normalisedLocation(const QRect& frame) const;
    QSizeF canvasSize() const;

    QFont m_font;
    std::shared_ptr<ZVKColor> m_textColor;
    std::unique_ptr<_ZVKTextDraft> m_textDraft;
    std::chrono::steady_clock::time_point m_dispatchedRenderingDate;
    ZVKPixelBufferAttributes m_pixelBufferAttributes;
    mutable std::mutex m_textImageLock;
    QImage m_textImageRepresentation;
    bool m_hasContentToRender = false;
    mutable std::mutex m_textFrameLock;
    QRect m_textDraftFrame;
    std::atomic<bool> m_bypassAutomaticRender { false };
    std::atomic<bool> m_needDetachAfterRender { false };
    std::atomic<bool> m_needRenderPermanent { false };
    std::optional<QRect> m_textDraftRelocatingFrame;
    ZVKPixelBufferPoolManager m_pixelBufferPoolManager;
    std::atomic<std::uint64_t> m_renderingsCount { 0 };
    Clock m_clock;
    // Main-thread calls made from the video queue are posted through it; gone with the instrument.
    std::unique_ptr<QObject> m_mainThreadContext;
};

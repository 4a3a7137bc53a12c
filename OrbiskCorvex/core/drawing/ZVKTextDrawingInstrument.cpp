/*
 * Lets text be typed into a live widget over the canvas and turns it into an image that the render
 * passes paint. Edits schedule a coalesced rendering on the main thread; the passes use the stored
 * image and a locked copy of the frame, and post widget work back to the main thread. Ending the
 * edit or flushing blocks timed renderings until a permanent pass has painted the text and removed
 * the widget, while a click elsewhere burns the text in and moves the emptied widget. Reports are
 * dictionaries that drawContent replays.
 */
#include "OrbiskCorvex/core/drawing/ZVKTextDrawingInstrument.h"

#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"
#include "OrbiskCorvex/core/utilities/ZVKAttributedStringUtils.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"
#include "OrbiskCorvex/core/utilities/ZVKPointStrings.h"

#include <QApplication>
#include <QMetaObject>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <cstring>

const char* const kZVKTextDrawingInstrumentTextLocationKey = "location";
const char* const kZVKTextDrawingInstrumentTextKey = "text";
const char* const kZVKTextDrawingInstrumentTextAttributesKey = "textAttributes";
const char* const kZVKTextDrawingInstrumentTextFontNameAttributesKey = "font";
const char* const kZVKTextDrawingInstrumentTextFontSizeAttributesKey = "fontSize";
const char* const kZVKTextDrawingInstrumentTextDidEndEditingKey = "didEndEditing";

namespace {

constexpr std::chrono::milliseconds kRenderingCoalescing { 50 };

bool onMainThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs `work` on the main thread later, unless the instrument is gone by then.
void postToMain(const std::weak_ptr<ZVKDrawingInstrument>& weak, std::function<void(ZVKTextDrawingInstrument&)> work)
{
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [weak, work = std::move(work)] {
                if (auto self = std::static_pointer_cast<ZVKTextDrawingInstrument>(weak.lock()))
                    work(*self);
            },
            Qt::QueuedConnection);
}

// Converts the attributes for the report, recursing into nested maps. Types without a case, among
// them QColor and QFont, become null, so contentDictionary has to convert colour and font before
// calling this.
ZVKValue valueFromVariant(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
        return std::int64_t(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QVariantMap: {
        ZVKDictionary dictionary;
        const auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            dictionary.set(it.key().toStdString(), valueFromVariant(it.value()));
        return dictionary;
    }
    default:
        return nullptr;
    }
}

// The reverse direction, for replayed content. Numbers come back as doubles, so an integer 12
// returns as 12.0, and a value of another kind gives an invalid QVariant.
QVariant variantFromValue(const ZVKValue& value)
{
    if (const auto* text = value.toString())
        return QString::fromStdString(*text);
    if (value.isBool())
        return *value.toBool();
    if (value.isNumber())
        return *value.toDouble();
    if (const auto* dictionary = value.toDictionary()) {
        QVariantMap map;
        for (const auto& [key, entry] : *dictionary)
            map.insert(QString::fromStdString(key), variantFromValue(entry));
        return map;
    }
    return {};
}

} // namespace

ZVKTextDrawingInstrument::ZVKTextDrawingInstrument()
    : m_font(QApplication::font())
    , m_textColor(ZVKColor::blackColor())
    , m_pixelBufferAttributes(ZVKPixelBuffer::defaultAttributes())
    , m_clock([] { return std::chrono::steady_clock::now(); })
{
    m_dispatchedRenderingDate = m_clock();
}

ZVKTextDrawingInstrument::~ZVKTextDrawingInstrument()
{
    if (!m_textDraft)
        return;
    // The callbacks are cut first, because a draft whose deletion is queued below outlives this
    // object.
    m_textDraft->setDelegate(nullptr);
    m_textDraft->setFrameObserver(nullptr);
    if (onMainThread())
        return; // the draft goes with the member
    // A widget is deleted on the thread that made it.
    auto* draft = m_textDraft.release();
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [draft] { delete draft; }, Qt::QueuedConnection);
}

QFont ZVKTextDrawingInstrument::font() const
{
    return m_font;
}

void ZVKTextDrawingInstrument::setFont(const QFont& font)
{
    if (font == m_font)
        return;
    m_font = font;
    if (m_textDraft) {
        m_textDraft->setFont(font);
        _dispatchTextRendering();
        _didDrawContent();
    }
}

std::shared_ptr<ZVKColor> ZVKTextDrawingInstrument::color() const
{
    return m_textColor;
}

void ZVKTextDrawingInstrument::setColor(std::shared_ptr<ZVKColor> color)
{
    if (!color || color == m_textColor)
        return;
    m_textColor = std::move(color);
    if (m_textDraft) {
        m_textDraft->setTextColor(m_textColor);
        _dispatchTextRendering();
        _didDrawContent();
    }
}

QSizeF ZVKTextDrawingInstrument::canvasSize() const
{
    auto* attached = canvas();
    // Without a canvas this is Qt's invalid size of -1 by -1, which the checks for zero or less in
    // drawTextInLocation and normalisedLocation catch.
    return attached ? QSizeF(attached->width(), attached->height()) : QSizeF();
}

QRect ZVKTextDrawingInstrument::draftFrameForClick(QPointF location) const
{
    // From the click to the right and bottom edges: the text starts at the click.
    const QSizeF size = canvasSize();
    return QRect(
        int(location.x()), int(location.y()), int(size.width() - location.x()), int(size.height() - location.y()));
}

platform::Point ZVKTextDrawingInstrument::normalisedLocation(const QRect& frame) const
{
    const QSizeF size = canvasSize();
    if (size.width() <= 0 || size.height() <= 0)
        return {};
    // The y value counts from the bottom. A frame made by draftFrameForClick reaches down to the
    // canvas's bottom edge, so its height is the distance from there: a click at (100, 50) on a
    // 400 by 200 canvas gives a frame 150 high and the location (0.25, 0.75).
    return { frame.x() / size.width(), frame.height() / size.height() };
}

void ZVKTextDrawingInstrument::_createRenderableTextDraftAtOrigin(QPointF location, bool isFirstResponder)
{
    auto* attached = canvas();
    if (!attached)
        return;
    const QRect frame = draftFrameForClick(location);
    m_textDraft = std::make_unique<_ZVKTextDraft>(frame);
    m_textDraft->setDelegate(this);
    m_textDraft->textVisualElement()->setResponderDelegate(this);
    m_textDraft->setTextColor(m_textColor);
    m_textDraft->setFont(m_font);
    m_textDraft->addToSuperview(attached);
    {
        std::lock_guard lock(m_textFrameLock);
        m_textDraftFrame = frame;
    }
    // Keeps the locked copy in step with the widget, so the render passes need not ask the widget
    // for its position. The observer captures a bare pointer, which is why the destructor, clear
    // and _removeTextDraft unset it before the draft goes.
    m_textDraft->setFrameObserver([this](const QRect& newFrame) {
        std::lock_guard lock(m_textFrameLock);
        m_textDraftFrame = newFrame;
    });
    if (isFirstResponder)
        m_textDraft->becomeFirstResponder();
}

void ZVKTextDrawingInstrument::drawTextInLocation(QPointF location)
{
    const QSizeF size = canvasSize();
    if (size.width() <= 0 || size.height() <= 0)
        return;
    // Flips y: 50 on a canvas 200 high becomes 1 - 50 / 200 = 0.75, the value normalisedLocation
    // derives from the draft's frame.
    const platform::Point normalised { location.x() / size.width(), 1 - location.y() / size.height() };
    auto client = delegate();
    if (!m_textDraft) {
        if (client)
            client->textDrawingInstrumentWillStartDrawingAtPoint(this, normalised);
        _createRenderableTextDraftAtOrigin(location, true);
        if (client)
            client->instrumentDidStartDrawing(this);
        return;
    }
    // The text stays where it was; an empty draft moves to the click after the next pass.
    _drawContentImageInContextForTextDraft(true, true);
    // Emptied only after the image above has been made; the reverse order would store a blank one.
    m_textDraft->setAttributedText({});
    {
        std::lock_guard lock(m_textFrameLock);
        // The old frame stays in force until the permanent pass has painted the image there; that
        // pass then adopts this one.
        m_textDraftRelocatingFrame = draftFrameForClick(location);
    }
    m_needRenderPermanent = true;
    if (client)
        client->instrumentDidDrawContent(
            this, ZVKDictionary { { kZVKTextDrawingInstrumentTextLocationKey, ZVKStringFromPoint(normalised) } });
}

void ZVKTextDrawingInstrument::textDraftDidBeginEditing(_ZVKTextDraft* draft)
{
    if (draft != m_textDraft.get())
        return;
    std::lock_guard lock(m_textImageLock);
    m_textImageRepresentation = QImage(); // the live field shows instead
}

void ZVKTextDrawingInstrument::textFieldBecomeFirstResponder(_ZVKInternalNSTextField* field)
{
    if (!m_textDraft || field != m_textDraft->textVisualElement())
        return;
    std::lock_guard lock(m_textImageLock);
    m_textImageRepresentation = QImage();
}

void ZVKTextDrawingInstrument::textDraftDidChange(_ZVKTextDraft* draft)
{
    if (draft != m_textDraft.get())
        return;
    _dispatchTextRendering();
    _didDrawContent();
}

void ZVKTextDrawingInstrument::textDraftDidEndEditing(_ZVKTextDraft* draft)
{
    if (draft != m_textDraft.get())
        return;
    // Prepares the text for the next permanent pass and reports its final content. That report
    // goes out before the end marker below, so a replaying side has the text before it is told to
    // finish.
    _renderWithoutCarriage();
    if (auto client = delegate()) {
        client->instrumentDidDrawContent(
            this, ZVKDictionary { { kZVKTextDrawingInstrumentTextDidEndEditingKey, true } });
        client->instrumentDidStopDrawing(this);
    }
}

void ZVKTextDrawingInstrument::_dispatchTextRendering()
{
    const auto now = m_clock();
    // Only the first change in a 50 ms window starts a timer. A change at 0 schedules a rendering
    // for 50; changes at 20 and 40 find the stored date 50 still ahead and return, and the one
    // rendering reads the widget as it then stands.
    if (!(m_dispatchedRenderingDate < now))
        return; // the rendering already scheduled will show this change too
    m_dispatchedRenderingDate = now + kRenderingCoalescing;
    std::weak_ptr<ZVKDrawingInstrument> weak = weak_from_this();
    // With the application object as context the callback runs on its thread, where widgets may be
    // rendered. It is not forced, so while the bypass flag is set it leaves the final image alone.
    QTimer::singleShot(kRenderingCoalescing, QCoreApplication::instance(), [weak] {
        if (auto self = std::static_pointer_cast<ZVKTextDrawingInstrument>(weak.lock()))
            self->_drawContentImageInContextForTextDraft(false, true);
    });
}

// Renders the text field into a pooled pixel buffer and keeps a copy as the image for the passes.
// The force flag overrides the bypass, which _renderWithoutCarriage needs because it sets that
// flag just before calling. Without a draft or with an empty frame nothing changes.
void ZVKTextDrawingInstrument::_drawContentImageInContextForTextDraft(bool forceUpdate, bool withoutCarriage)
{
    if (!m_textDraft || (m_bypassAutomaticRender && !forceUpdate))
        return;
    auto* attached = canvas();
    const double scale = attached ? attached->outputScale() : 1.0;
    QRect frame;
    {
        std::lock_guard lock(m_textFrameLock);
        frame = m_textDraftFrame;
    }
    const int width = int(frame.width() * scale);
    const int height = int(frame.height() * scale);
    if (width <= 0 || height <= 0)
        return;
    auto attributes = m_pixelBufferAttributes;
    attributes.setPixelBufferWidth(std::uint64_t(width), std::uint64_t(height));
    auto buffer = m_pixelBufferPoolManager.createPixelBufferWithAttributes(attributes);
    if (!buffer)
        return; // the previous image stays
    buffer->lockBaseAddress();
    // Pooled memory may hold old pixels and the field is rendered without its window background,
    // so the buffer has to start fully transparent. Rows can be longer than their pixels need,
    // hence bytesPerRow.
    std::memset(buffer->baseAddress(), 0, std::size_t(buffer->bytesPerRow()) * buffer->height());
    QImage bitmap(buffer->baseAddress(), width, height, buffer->bytesPerRow(), QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&bitmap);
        painter.scale(scale, scale);
        auto* field = m_textDraft->textVisualElement();
        const QColor caret = m_textDraft->insertionPointColor();
        if (withoutCarriage)
            m_textDraft->setInsertionPointColor(Qt::transparent);
        field->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        if (withoutCarriage && caret.isValid())
            m_textDraft->setInsertionPointColor(caret);
    }
    // The bitmap only wraps the buffer's memory, so a deep copy is taken before the unlock, and
    // after the painter has ended with the block above.
    QImage image = bitmap.copy();
    buffer->unlockBaseAddress();
    std::lock_guard lock(m_textImageLock);
    m_textImageRepresentation = std::move(image);
    m_hasContentToRender = true;
    ++m_renderingsCount;
}

// The draft must exist, which _didDrawContent checks. One set of attributes stands for the whole
// text: that of its first character, or the instrument's own font and colour when the text is
// empty.
ZVKDictionary ZVKTextDrawingInstrument::contentDictionary() const
{
    QVariantMap attributes;
    const QString text = m_textDraft->plainText();
    if (text.isEmpty()) {
        attributes.insert(ZVKForegroundColorAttributeName, m_textColor->systemColor());
        attributes.insert(ZVKFontAttributeName, m_font);
    } else {
        QTextCursor first(m_textDraft->textVisualElement()->document());
        // QTextCursor::charFormat describes the character before the cursor, so position 1 gives
        // the first one.
        first.setPosition(1);
        const QTextCharFormat format = first.charFormat();
        attributes.insert(ZVKForegroundColorAttributeName,
            format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                             : m_textColor->systemColor());
        attributes.insert(ZVKFontAttributeName, format.font());
    }
    zvkConvertForegroundColorToHexString(attributes);
    zvkConvertFontToInfo(attributes);
    return ZVKDictionary {
        { kZVKTextDrawingInstrumentTextLocationKey, ZVKStringFromPoint(normalisedLocation(m_textDraft->frame())) },
        { kZVKTextDrawingInstrumentTextKey, text.toStdString() },
        { kZVKTextDrawingInstrumentTextAttributesKey, valueFromVariant(attributes) },
    };
}

void ZVKTextDrawingInstrument::_didDrawContent()
{
    if (!m_textDraft)
        return;
    auto client = delegate();
    if (!client)
        return;
    client->instrumentDidDrawContent(this, contentDictionary());
    client->instrumentDidDrawAtPoint(this, normalisedLocation(m_textDraft->frame()));
}

void ZVKTextDrawingInstrument::_renderWithoutCarriage()
{
    // Set first: from here on timed renderings are ignored, a detach is deferred and the permanent
    // target may take the image.
    m_bypassAutomaticRender = true;
    _drawContentImageInContextForTextDraft(true, true);
    _didDrawContent();
}

void ZVKTextDrawingInstrument::flush()
{
    // The order matters. This call sets the bypass flag, so the detach that follows is only noted
    // and is carried out after the permanent pass, which still needs the canvas for its output
    // scale.
    _renderWithoutCarriage();
    detachFromCanvas();
    if (m_textDraft)
        m_textDraft->resignFirstResponder();
}

void ZVKTextDrawingInstrument::detachFromCanvas()
{
    if (m_bypassAutomaticRender)
        m_needDetachAfterRender = true; // after the permanent pass has taken the text
    else
        ZVKDrawingInstrument::detachFromCanvas();
}

// Reached from a render pass, so the image is dropped at once while the widget is dismantled later
// on the main thread.
void ZVKTextDrawingInstrument::_removeTextDraft()
{
    {
        std::lock_guard lock(m_textImageLock);
        m_textImageRepresentation = QImage();
    }
    postToMain(weak_from_this(), [](ZVKTextDrawingInstrument& self) {
        if (!self.m_textDraft)
            return;
        self.m_textDraft->setDelegate(nullptr);
        self.m_textDraft->setFrameObserver(nullptr);
        self.m_textDraft->removeFromSuperview();
        self.m_textDraft.reset();
    });
}

void ZVKTextDrawingInstrument::clear()
{
    {
        std::lock_guard lock(m_textImageLock);
        m_textImageRepresentation = QImage();
    }
    if (m_textDraft) {
        // Unset before focus is given up, so that losing focus does not report the end of an edit
        // for discarded text.
        m_textDraft->setDelegate(nullptr);
        m_textDraft->setFrameObserver(nullptr);
        m_textDraft->removeFromSuperview();
        m_textDraft->resignFirstResponder();
        m_textDraft.reset();
    }
    std::lock_guard lock(m_textFrameLock);
    m_textDraftFrame = QRect();
}

bool ZVKTextDrawingInstrument::hasContentToRenderIntoTarget(ZVKDrawingRenderTarget target)
{
    std::lock_guard lock(m_textImageLock);
    // Text whose editing has ended, or that a click elsewhere leaves behind, may go to the
    // permanent buffer; ordinary typing shows in the temporary one only.
    if (target == ZVKDrawingRenderTargetPermanent)
        return m_hasContentToRender && (m_bypassAutomaticRender || m_needRenderPermanent);
    if (target == ZVKDrawingRenderTargetTemporary)
        return m_hasContentToRender;
    return false;
}

void ZVKTextDrawingInstrument::renderContentIntoTargetWithContext(ZVKDrawingRenderTarget target, QImage& context)
{
    auto* attached = canvas();
    const double scale = attached ? attached->outputScale() : 1.0;
    QRect frame;
    std::optional<QRect> relocating;
    {
        std::lock_guard lock(m_textFrameLock);
        frame = m_textDraftFrame;
        relocating = m_textDraftRelocatingFrame;
    }
    {
        std::lock_guard lock(m_textImageLock);
        if (!m_textImageRepresentation.isNull()) {
            QPainter painter(&context);
            painter.translate(frame.x() * scale, frame.y() * scale);
            painter.scale(scale, scale);
            painter.drawImage(QRectF(0, 0, frame.width(), frame.height()), m_textImageRepresentation);
        }
        m_hasContentToRender = false;
    }
    if (target != ZVKDrawingRenderTargetPermanent)
        return;
    // Completes the click elsewhere: the text has just been burnt in at the old frame, so its
    // image is dropped and the draft moves. The locked frame is updated here as well, because the
    // posted setFrame runs later and another pass may come first.
    if (m_needRenderPermanent && relocating) {
        {
            std::lock_guard lock(m_textImageLock);
            m_textImageRepresentation = QImage();
        }
        const QRect moveTo = *relocating;
        postToMain(weak_from_this(), [moveTo](ZVKTextDrawingInstrument& self) {
            if (self.m_textDraft)
                self.m_textDraft->setFrame(moveTo);
        });
        {
            std::lock_guard lock(m_textFrameLock);
            m_textDraftRelocatingFrame.reset();
            m_textDraftFrame = moveTo;
        }
        m_needRenderPermanent = false;
    }
    if (m_bypassAutomaticRender) {
        _removeTextDraft();
        // Posted after the draft's removal, so the widget goes before the canvas is detached. The
        // base version is named because the override would defer again while the bypass flag is
        // set, and the exchange lets one request cause one detach.
        if (m_needDetachAfterRender.exchange(false))
            postToMain(weak_from_this(),
                [](ZVKTextDrawingInstrument& self) { self.ZVKDrawingInstrument::detachFromCanvas(); });
        m_bypassAutomaticRender = false;
    }
}

bool ZVKTextDrawingInstrument::drawContent(const ZVKDictionary& content)
{
    const QSizeF size = canvasSize();
    const auto& ended = content.value(kZVKTextDrawingInstrumentTextDidEndEditingKey);
    if (ended.toBool().value_or(false)) {
        // The finishing message reads no other keys. A pass that has already painted the image
        // cleared the content flag, so it is raised again, and the bypass lets the permanent
        // target take that image.
        m_bypassAutomaticRender = true;
        std::lock_guard lock(m_textImageLock);
        m_hasContentToRender = true;
        return true;
    }
    std::optional<platform::Point> location;
    if (content.contains(kZVKTextDrawingInstrumentTextLocationKey)) {
        const auto* text = content.value(kZVKTextDrawingInstrumentTextLocationKey).toString();
        if (!text)
            return false;
        location = ZVKPointFromString(*text);
    }
    // A location read back into canvas points (y down).
    auto click = [&](platform::Point p) { return QPointF(p.x * size.width(), size.height() - p.y * size.height()); };
    // A location without text or attributes stands for a click elsewhere and repeats the steps of
    // drawTextInLocation, without the report.
    if (!content.contains(kZVKTextDrawingInstrumentTextKey)
        || !content.contains(kZVKTextDrawingInstrumentTextAttributesKey)) {
        if (!location)
            return false;
        _drawContentImageInContextForTextDraft(true, true);
        if (m_textDraft)
            m_textDraft->setAttributedText({});
        {
            std::lock_guard lock(m_textFrameLock);
            m_textDraftRelocatingFrame = draftFrameForClick(click(*location));
        }
        m_needRenderPermanent = true;
        return true;
    }
    const auto* text = content.value(kZVKTextDrawingInstrumentTextKey).toString();
    const auto* attributesValue = content.value(kZVKTextDrawingInstrumentTextAttributesKey).toDictionary();
    if (!text || !attributesValue)
        return false;
    // The draft is made without focus by the first message that has text and a location; while it
    // exists, later messages replace its text and their location has no effect. A y of 0.75 on a
    // canvas 200 high becomes 200 - 150 = 50 again.
    if (!m_textDraft && location)
        _createRenderableTextDraftAtOrigin(click(*location), false);
    QVariantMap attributes = variantFromValue(*attributesValue).toMap();
    zvkConvertHexStringToForegroundColor(attributes);
    zvkConvertInfoToFont(attributes);
    if (!m_textDraft)
        return false;
    // A scratch document that yields a formatted fragment: the single insertion gives the whole
    // text one format, matching the one set of attributes in the message.
    QTextDocument document;
    QTextCursor cursor(&document);
    QTextCharFormat format;
    if (attributes.contains(ZVKForegroundColorAttributeName))
        format.setForeground(attributes.value(ZVKForegroundColorAttributeName).value<QColor>());
    if (attributes.contains(ZVKFontAttributeName))
        format.setFont(attributes.value(ZVKFontAttributeName).value<QFont>());
    cursor.insertText(QString::fromStdString(*text), format);
    QTextCursor all(&document);
    all.select(QTextCursor::Document);
    m_textDraft->setAttributedText(all.selection());
    _dispatchTextRendering();
    return true;
}

#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

#include "OrbiskCorvex/core/geometry/ZVKTransformGeometry.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"

#include <QAnimationGroup>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

namespace {

// The views that are in a window; main thread only.
std::set<ZVKRenderableView*>& registry()
{
    static std::set<ZVKRenderableView*> views;
    return views;
}

double secondsBetween(ZVKRenderableView::time_point from, ZVKRenderableView::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

ZVKRenderableView::time_point plusSeconds(ZVKRenderableView::time_point at, double seconds)
{
    return at + std::chrono::duration_cast<platform::TickClock::duration>(std::chrono::duration<double>(seconds));
}

// T, then A.
platform::AffineTransform concat(const platform::AffineTransform& t, const platform::AffineTransform& a)
{
    return { t.a * a.a + t.b * a.c, t.a * a.b + t.b * a.d, t.c * a.a + t.d * a.c, t.c * a.b + t.d * a.d,
        t.tx * a.a + t.ty * a.c + a.tx, t.tx * a.b + t.ty * a.d + a.ty };
}

double effectOpacity(const QWidget* widget)
{
    auto* effect = dynamic_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect && effect->isEnabled() ? effect->opacity() : 1.0;
}

QRectF rectIn(const QWidget* widget, const QWidget* ancestor)
{
    return QRectF(widget->mapTo(ancestor, QPoint(0, 0)), QSizeF(widget->size()));
}

} // namespace

ZVKRenderableView::ZVKRenderableView(QWidget* parent)
    : QWidget(parent)
    , m_clock(platform::TickClock::system())
{
    m_internalContentView = new QWidget(this);
    m_internalContentView->setGeometry(rect());
    setUp();
}

ZVKRenderableView::ZVKRenderableView(QWidget* parent, WithoutContentView)
    : QWidget(parent)
    , m_clock(platform::TickClock::system())
{
    setUp();
}

void ZVKRenderableView::setUp()
{
    m_lastAppliedTransformPoints.reserve(4);
    m_layer.setAnimationDidStartHandler([this](QAbstractAnimation*) { setUpAsPostprocessingAnimationContainer(true); });
    m_layer.setAnimationDidStopHandler([this](QAbstractAnimation*, bool) {
        if (!m_renderWithCompletedAnimationParameters)
            setUpAsPostprocessingAnimationContainer(false);
    });
    updateRegistration();
}

ZVKRenderableView::~ZVKRenderableView()
{
    *m_alive = false;
    registry().erase(this);
    m_layer.setAnimationDidStartHandler(nullptr);
    m_layer.setAnimationDidStopHandler(nullptr);
}

std::vector<ZVKRenderableView*> ZVKRenderableView::allVisibleRenderableViews()
{
    std::vector<ZVKRenderableView*> views;
    for (auto* view : registry())
        if (!view->hiddenOnVideo() && !view->isCanvasEmpty() && !view->isHidden())
            views.push_back(view);
    return views;
}

void ZVKRenderableView::updateRegistration()
{
    const bool inWindow = parentWidget() != nullptr;
    if (inWindow == m_registered)
        return;
    m_registered = inWindow;
    if (inWindow) {
        registry().insert(this);
        setNeedsToBeUpdatedAndWaitUntilSceenRefresh();
    } else {
        registry().erase(this);
    }
}

bool ZVKRenderableView::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange)
        updateRegistration();
    return handled;
}

void ZVKRenderableView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_internalContentView)
        m_internalContentView->setGeometry(rect());
    if (event->size() != event->oldSize())
        setNeedsToBeUpdated();
}

QWidget* ZVKRenderableView::contentView() const
{
    return m_internalContentView ? m_internalContentView : const_cast<ZVKRenderableView*>(this);
}

bool ZVKRenderableView::applicationIsActive() const
{
    std::lock_guard lock(m_applicationStateLock);
    return m_applicationIsActive;
}

void ZVKRenderableView::setApplicationIsActive(bool active)
{
    std::lock_guard lock(m_applicationStateLock);
    m_applicationIsActive = active;
}

std::int32_t ZVKRenderableView::renderingHunger() const
{
    if (width() == 0 || height() == 0)
        return 0;
    {
        std::lock_guard lock(m_contextsLock);
        if (!m_onscreenContext || !m_offscreenContext)
            return 2;
    }
    if (m_updateRate == 2)
        return 2;
    if (!m_lastRenderingDate || m_updateWasManuallyRequested)
        return 2;
    if (m_updateRate == 0)
        return 0;
    return std::abs(secondsBetween(*m_lastRenderingDate, m_clock->now())) > 0.2 ? 2 : 1;
}

void ZVKRenderableView::setNeedsToBeUpdated()
{
    m_updateWasManuallyRequested = true;
}

void ZVKRenderableView::setNeedsToBeUpdatedAndWaitUntilSceenRefresh()
{
    setNeedsToBeUpdated();
}

void ZVKRenderableView::requestOffscreenContextUpdate()
{
    requestOffscreenContextUpdateWithCompletionHandler(nullptr);
}

void ZVKRenderableView::requestOffscreenContextUpdateWithCompletionHandler(Completion handler)
{
    const time_point start = m_clock->now();
    std::weak_ptr<bool> alive = m_alive;
    performRenderWithCompletion([this, alive, start, handler = std::move(handler)](bool rendered) {
        if (alive.expired())
            return;
        // A render that made nothing leaves the timing as it was.
        if (rendered) {
            const time_point now = m_clock->now();
            m_timeSpendOnRenderingLastTime = float(std::abs(secondsBetween(start, now)));
            m_lastRenderingDate = now;
            m_scheduledRenderDate.reset();
            if (m_updateRate == 1) {
                double delay = 2.0 * double(m_timeSpendOnRenderingLastTime);
                if (delay < 0.1) {
                    m_timeSpendOnRenderingLastTime = 0.1f;
                    delay = 0.1;
                }
                m_scheduledRenderDate = plusSeconds(now, delay);
            }
        }
        if (handler)
            handler();
    });
}

double ZVKRenderableView::currentScale() const
{
    if (!m_useScaleFactor)
        return 1;
    const QScreen* screen = QGuiApplication::primaryScreen();
    return double(float(screen ? screen->devicePixelRatio() : 1.0));
}

platform::Size ZVKRenderableView::contextSizeConsideringScaleFactor() const
{
    const double scale = currentScale();
    return { width() * scale, height() * scale };
}

void ZVKRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize(
        contextSizeConsideringScaleFactor());
    QImage* bitmap = context->graphicalContext();
    platform::PixelBuffer* buffer = context->pixelBuffer();
    if (!bitmap || !buffer || !buffer->lockBaseAddress()) {
        if (completion)
            completion(false);
        return;
    }
    std::memset(buffer->baseAddress(), 0, std::size_t(buffer->bytesPerRow()) * std::size_t(buffer->height()));
    {
        QPainter painter(bitmap);
        painter.setRenderHint(QPainter::Antialiasing, m_renderingQuality != 0);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, m_renderingQuality != 0);
        painter.scale(context->bitmapScale() * currentScale(), context->bitmapScale() * currentScale());
        QWidget* content = contentView();
        QWidget::RenderFlags flags = QWidget::DrawChildren;
        if (content->autoFillBackground())
            flags |= QWidget::DrawWindowBackground;
        content->render(&painter, QPoint(), QRegion(), flags);
    }
    buffer->unlockBaseAddress();
    setOffscreenContext(context);
    if (completion)
        completion(true);
}

void ZVKRenderableView::setOffscreenContext(ZVKRenderableViewContextRef context)
{
    if (context && context->pixelBuffer() && (m_discardEmptySnapshots || m_discardWhiteSnapshots)) {
        bool white = false;
        const bool empty = hasPixelBufferEmptyContent(context->pixelBuffer(), &white);
        if ((empty && m_discardEmptySnapshots) || (white && m_discardWhiteSnapshots))
            return;
    }
    if (m_isMaskingEnabled && !isCustomMaskingLogicForRecord() && context && !context->hasMaskCustomPixelBuffer())
        addMaskFeaturesToRenderableContext(context);
    if (m_degreenEnabled) {
        ZVKRenderableViewContextRef degreened;
        if (context) {
            if (auto copy = createDegreenedPixelBufferFrom(context->pixelBuffer()))
                degreened = context->copyWithDegreenedPixelBufferNoCopy(copy.get());
        }
        std::lock_guard lock(m_contextsLock);
        m_offscreenContext = std::move(degreened);
    } else {
        std::lock_guard lock(m_contextsLock);
        m_offscreenContext = std::move(context);
    }
    m_updateWasManuallyRequested = false;
    m_lastRenderingDate = m_clock->now();
}

ZVKRenderableViewContextRef ZVKRenderableView::offscreenContext() const
{
    std::lock_guard lock(m_contextsLock);
    return m_offscreenContext;
}

ZVKRenderableViewContextRef ZVKRenderableView::onscreenContext() const
{
    std::lock_guard lock(m_contextsLock);
    return m_onscreenContext;
}

QColor ZVKRenderableView::emptyOffscreenContextColor() const
{
    const QWidget* content = contentView();
    if (content->autoFillBackground())
        return content->palette().color(content->backgroundRole());
    return Qt::white;
}

ZVKRenderableViewContextRef ZVKRenderableView::contextToUseWhenOffscreenContextIsNotAvailable()
{
    auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize(
        contextSizeConsideringScaleFactor());
    QImage* bitmap = context->graphicalContext();
    if (!bitmap || !context->pixelBuffer()->lockBaseAddress())
        return nullptr;
    {
        QPainter painter(bitmap);
        painter.scale(context->bitmapScale() * currentScale(), context->bitmapScale() * currentScale());
        const platform::Size pixels = contextSizeConsideringScaleFactor();
        painter.fillRect(QRectF(0, 0, pixels.width, pixels.height), emptyOffscreenContextColor());
    }
    context->pixelBuffer()->unlockBaseAddress();
    return context;
}

void ZVKRenderableView::flushChangesToOnscreenContext()
{
    ZVKRenderableViewContextRef taken = offscreenContext();
    if (!taken) {
        taken = contextToUseWhenOffscreenContextIsNotAvailable();
        const bool discardWhite = m_discardWhiteSnapshots;
        m_discardWhiteSnapshots = false;
        setOffscreenContext(taken);
        m_discardWhiteSnapshots = discardWhite;
    }
    std::lock_guard lock(m_contextsLock);
    if (taken != m_onscreenContext)
        m_onscreenContext = std::move(taken);
}

void ZVKRenderableView::forceSnapshotUpdateWithCompletionHandler(Completion handler)
{
    std::weak_ptr<bool> alive = m_alive;
    requestOffscreenContextUpdateWithCompletionHandler([this, alive, handler = std::move(handler)] {
        if (!alive.expired() && !offscreenContext()) {
            const bool discardWhite = m_discardWhiteSnapshots;
            m_discardWhiteSnapshots = false;
            setOffscreenContext(contextToUseWhenOffscreenContextIsNotAvailable());
            m_discardWhiteSnapshots = discardWhite;
        }
        if (handler)
            handler();
    });
}

bool ZVKRenderableView::isCanvasEmpty() const
{
    if (isHidden())
        return true;
    const QWidget* content = contentView();
    for (const QObject* child : content->children())
        if (child->isWidgetType())
            return false;
    return content->testAttribute(Qt::WA_OpaquePaintEvent);
}

QImage ZVKRenderableView::snapshot()
{
    ZVKRenderableViewContextRef context = offscreenContext();
    if (!context)
        context = onscreenContext();
    if (!context)
        return {};
    if (m_isMaskingEnabled && !context->hasMaskCustomPixelBuffer())
        addMaskFeaturesToRenderableContext(context);
    return context->image();
}

bool ZVKRenderableView::hasPixelBufferEmptyContent(platform::PixelBuffer* buffer, bool* isWhite)
{
    bool empty = true, white = true;
    if (buffer && buffer->lockBaseAddress(platform::PixelBuffer::LockFlags::ReadOnly)) {
        const int rowBytes = buffer->bytesPerRow();
        const int pixelsPerRow = rowBytes / 4;
        const int limit = pixelsPerRow * 3 / 4;
        for (int row = 0; row < buffer->height(); row += 5) {
            if (rowBytes < 8)
                continue;
            const auto* words
                = reinterpret_cast<const std::uint8_t*>(buffer->baseAddress() + std::size_t(row) * rowBytes);
            int index = 0;
            const std::uint8_t* last = words;
            for (;;) {
                last = words + std::size_t(index) * 4;
                const bool transparent = last[3] == 0;
                const bool allWhite = last[0] == 255 && last[1] == 255 && last[2] == 255 && last[3] == 255;
                if (!(transparent || allWhite) || index + 5 >= limit)
                    break;
                index += 5;
            }
            empty = last[3] == 0;
            white = last[0] == 255 && last[1] == 255 && last[2] == 255 && last[3] == 255;
            if (!empty && !white)
                break;
        }
        buffer->unlockBaseAddress(platform::PixelBuffer::LockFlags::ReadOnly);
    }
    if (isWhite)
        *isWhite = white;
    return empty;
}

ZVKRenderableView::MaskProvider ZVKRenderableView::maskProvider() const
{
    std::lock_guard lock(m_maskProviderLock);
    return m_maskProvider;
}

void ZVKRenderableView::setIsMaskingEnabled(bool enabled)
{
    m_isMaskingEnabled = enabled;
}

void ZVKRenderableView::setMaskProvider(MaskProvider provider)
{
    std::lock_guard lock(m_maskProviderLock);
    m_maskProvider = std::move(provider);
}

void ZVKRenderableView::setDegreenEnabled(bool enabled)
{
    m_degreenEnabled = enabled;
}

void ZVKRenderableView::setThresholdOfDegreen(double threshold)
{
    m_thresholdOfDegreen = threshold;
}

void ZVKRenderableView::addMaskFeaturesToRenderableContext(const ZVKRenderableViewContextRef& context)
{
    const MaskProvider provider = maskProvider();
    if (!context || !provider)
        return;
    PixelBufferRef mask;
    if (context->contentType() == ZVKRenderableViewContext::kContentTypePixelBuffer) {
        mask = provider(context->pixelBuffer());
    } else if (context->contentType() == ZVKRenderableViewContext::kContentTypeTexture) {
        PixelBufferRef converted = ZVKTextureLoader::createPixelBufferFromTexture(context->texture());
        if (!converted)
            return;
        mask = provider(converted.get());
    } else {
        return;
    }
    if (!mask)
        return;
    context->addMaskCustomPixelBuffer(mask.get());
    context->setCustomPipelineState(hasPerspectiveTransform() ? renderAlphaMaskedPerspectiveTransformMSAAState()
                                                              : renderAlphaMaskedPerspectiveTransformState());
}

std::shared_ptr<ZVKDegreenProcessor> ZVKRenderableView::degreenProcessor()
{
    if (!m_degreenProcessor)
        m_degreenProcessor = ZVKDegreenProcessor::create();
    return m_degreenProcessor;
}

PixelBufferRef ZVKRenderableView::createDegreenedPixelBufferFrom(platform::PixelBuffer* buffer)
{
    if (!buffer || !m_degreenEnabled)
        return nullptr;
    auto processor = degreenProcessor();
    return processor ? processor->createDegreenedPixelBufferFrom(buffer, float(m_thresholdOfDegreen)) : nullptr;
}

QImage ZVKRenderableView::createMaskImageWithImage(const QImage& image)
{
    if (image.isNull())
        return {};
    // Drawn over black without alpha: the grey of the premultiplied colour.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage grey(source.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < source.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        auto* out = grey.scanLine(y);
        for (int x = 0; x < source.width(); ++x)
            out[x] = std::uint8_t(qGray(in[x]));
    }
    return grey;
}

QImage ZVKRenderableView::maskedImageFrom(const QImage& image)
{
    const MaskProvider provider = maskProvider();
    if (image.isNull() || !provider)
        return {};
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    auto buffer = ZVKPixelBuffer::createPixelBufferFromCGImage(source, nullptr, {}, 0);
    if (!buffer)
        return {};
    PixelBufferRef mask = provider(buffer.get());
    if (!mask)
        return {};
    const QImage maskImage(
        mask->baseAddress(), mask->width(), mask->height(), mask->bytesPerRow(), QImage::Format_ARGB32_Premultiplied);
    const QImage grey = createMaskImageWithImage(maskImage).scaled(source.size());
    for (int y = 0; y < source.height(); ++y) {
        auto* pixels = reinterpret_cast<QRgb*>(source.scanLine(y));
        const auto* keep = grey.constScanLine(y);
        for (int x = 0; x < source.width(); ++x) {
            const int k = keep[x];
            const QRgb p = pixels[x];
            pixels[x] = qRgba(qRed(p) * k / 255, qGreen(p) * k / 255, qBlue(p) * k / 255, qAlpha(p) * k / 255);
        }
    }
    if (!m_degreenEnabled)
        return source;
    auto drawn = ZVKPixelBuffer::createPixelBufferFromCGImage(source, nullptr, {}, 0);
    auto degreened = drawn ? createDegreenedPixelBufferFrom(drawn.get()) : nullptr;
    if (!degreened)
        return {};
    return QImage(degreened->baseAddress(), degreened->width(), degreened->height(), degreened->bytesPerRow(),
        QImage::Format_ARGB32_Premultiplied)
        .copy();
}

ZVKRenderPipelineStateRef ZVKRenderableView::cachedState(
    ZVKRenderPipelineStateRef& slot, const char* vertex, const char* fragment, bool useMSAA, bool isDefault)
{
    std::lock_guard lock(m_statesLock);
    if (slot)
        return slot;
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return nullptr;
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        auto* generator = driver->pipelineStateGenerator();
        if (isDefault)
            slot = generator->defaultState();
        else
            slot = generator->generateCachedState(
                driver->newFunctionWithName(vertex), driver->newFunctionWithName(fragment), useMSAA);
    });
    return slot;
}

ZVKRenderPipelineStateRef ZVKRenderableView::renderDefaultState()
{
    return cachedState(m_renderDefaultState, nullptr, nullptr, false, true);
}

ZVKRenderPipelineStateRef ZVKRenderableView::renderAlphaMaskedState()
{
    return cachedState(
        m_renderAlphaMaskedState, "vertexShaderWithPerVertexOpacity", "alphaMaskingFragmentShader", false, false);
}

ZVKRenderPipelineStateRef ZVKRenderableView::renderAlphaMaskedPerspectiveTransformState()
{
    return cachedState(m_renderAlphaMaskedPerspectiveTransformState,
        "vertexShaderWithPerVertexOpacityPerspectiveTransform", "alphaMaskingFragmentShader", false, false);
}

ZVKRenderPipelineStateRef ZVKRenderableView::renderAlphaMaskedPerspectiveTransformMSAAState()
{
    return cachedState(m_renderAlphaMaskedPerspectiveTransformMSAAState,
        "vertexShaderWithPerVertexOpacityPerspectiveTransform", "alphaMaskingFragmentShader", true, false);
}

platform::EdgeInsets ZVKRenderableView::renderablePadding() const
{
    std::lock_guard lock(m_paddingLock);
    return m_renderablePadding;
}

void ZVKRenderableView::setRenderablePadding(platform::EdgeInsets padding)
{
    std::lock_guard lock(m_paddingLock);
    m_renderablePadding = padding;
}

// Geometry. Quad points are in the superview's coordinates with y upward, in units of the
// reference size, as the clients give them.

platform::Transform3D ZVKRenderableView::rectToQuad(
    platform::Rect rect, platform::Point tl, platform::Point tr, platform::Point bl, platform::Point br)
{
    const double X = rect.origin.x, Y = rect.origin.y, W = rect.size.width, H = rect.size.height;
    const double x1 = tl.x, y1 = tl.y, x2 = tr.x, y2 = tr.y, x3 = bl.x, y3 = bl.y, x4 = br.x, y4 = br.y;
    const double y21 = y2 - y1, y32 = y3 - y2, y43 = y4 - y3, y14 = y1 - y4, y31 = y3 - y1, y42 = y4 - y2;
    const double a = -H * (x2 * x3 * y14 + x2 * x4 * y31 - x1 * x4 * y32 + x1 * x3 * y42);
    const double b = W * (x2 * x3 * y14 + x3 * x4 * y21 + x1 * x4 * y32 + x1 * x2 * y43);
    const double c = H * X * (x2 * x3 * y14 + x2 * x4 * y31 - x1 * x4 * y32 + x1 * x3 * y42)
        - H * W * x1 * (x4 * y32 - x3 * y42 + x2 * y43)
        - W * Y * (x2 * x3 * y14 + x3 * x4 * y21 + x1 * x4 * y32 + x1 * x2 * y43);
    const double d = H * (-x4 * y21 * y3 + x2 * y1 * y43 - x1 * y2 * y43 - x3 * y1 * y4 + x3 * y2 * y4);
    const double e = W * (x4 * y2 * y31 - x3 * y1 * y42 - x2 * y31 * y4 + x1 * y3 * y42);
    const double f = -(W
            * (x4 * (Y * y2 * y31 + H * y1 * y32) - x3 * (H + Y) * y1 * y42 + H * x2 * y1 * y43
                + x2 * Y * (y1 - y3) * y4 + x1 * Y * y3 * (-y2 + y4))
        - H * X * (x4 * y21 * y3 - x2 * y1 * y43 + x3 * (y1 - y2) * y4 + x1 * y2 * (-y3 + y4)));
    const double g = H * (x3 * y21 - x4 * y21 + (-x1 + x2) * y43);
    const double h = W * (-x2 * y31 + x4 * y31 + (x1 - x3) * y42);
    double i = W * Y * (x2 * y31 - x4 * y31 - x1 * y42 + x3 * y42)
        + H
            * (X * (-(x3 * y21) + x4 * y21 + x1 * y43 - x2 * y43)
                + W * (-(x3 * y2) + x4 * y2 + x2 * y3 - x4 * y3 - x2 * y4 + x3 * y4));
    // A degenerate quad is mapped with a small denominator instead of dividing by zero.
    if (std::abs(i) < 0.0001)
        i = i > 0 ? 0.0001 : -0.0001;
    platform::Transform3D t;
    t.m11 = a / i;
    t.m12 = d / i;
    t.m14 = g / i;
    t.m21 = b / i;
    t.m22 = e / i;
    t.m24 = h / i;
    t.m41 = c / i;
    t.m42 = f / i;
    return t;
}

platform::Rect ZVKRenderableView::boundingBoxForQuad(
    platform::Point tr, platform::Point tl, platform::Point bl, platform::Point br)
{
    const double minX = std::min({ tr.x, tl.x, bl.x, br.x }), maxX = std::max({ tr.x, tl.x, bl.x, br.x });
    const double minY = std::min({ tr.y, tl.y, bl.y, br.y }), maxY = std::max({ tr.y, tl.y, bl.y, br.y });
    return { minX, minY, maxX - minX, maxY - minY };
}

std::vector<platform::Point> ZVKRenderableView::lastAppliedTransformPoints() const
{
    return m_lastAppliedTransformPoints;
}

void ZVKRenderableView::transformToFitQuad(
    platform::Point tl, platform::Point tr, platform::Point bl, platform::Point br, platform::Size originalSize)
{
    m_lastAppliedTransformPoints = { tl, tr, br, bl };
    if (geometry().isNull() || (geometry().x() == 0 && geometry().y() == 0 && width() == 0 && height() == 0))
        return;
    for (platform::Point* p : { &tl, &tr, &bl, &br }) {
        p->x *= originalSize.width;
        p->y *= originalSize.height;
    }
    const platform::Rect box = boundingBoxForQuad(tr, tl, bl, br);
    if (!m_hasPerspectiveTransform)
        m_frameBeforeTransform = geometry();
    // The box has y upward in the superview; widgets have it downward.
    const double parentHeight = parentWidget() ? parentWidget()->height() : box.maxY();
    setGeometry(QRect(int(std::lround(box.origin.x)), int(std::lround(parentHeight - box.maxY())),
        int(std::lround(box.size.width)), int(std::lround(box.size.height))));
    auto relative = [&](platform::Point p) { return platform::Point { p.x - box.origin.x, p.y - box.origin.y }; };
    const platform::Point tl2 = relative(tl), tr2 = relative(tr), bl2 = relative(bl), br2 = relative(br);
    const platform::Rect bounds(0, 0, box.size.width, box.size.height);
    const platform::Transform3D layerTransform = rectToQuad(bounds, bl2, br2, tl2, tr2);
    m_layer.setPerspectiveTransform(layerTransform);
    m_perspectiveTransformBeforeInvert = layerTransform;
    // The composer's y points downward: the mapping followed by a vertical flip.
    platform::Transform3D mapping = rectToQuad(bounds, tl2, tr2, bl2, br2);
    const double frameHeight = box.size.height;
    platform::Transform3D flipped = mapping;
    flipped.m12 = -mapping.m12;
    flipped.m22 = -mapping.m22;
    flipped.m32 = -mapping.m32;
    flipped.m42 = -mapping.m42;
    flipped.m12 += mapping.m14 * frameHeight;
    flipped.m22 += mapping.m24 * frameHeight;
    flipped.m32 += mapping.m34 * frameHeight;
    flipped.m42 += mapping.m44 * frameHeight;
    m_perspectiveTransform = flipped;
    m_hasPerspectiveTransform = true;
}

void ZVKRenderableView::clearTransform()
{
    if (!m_hasPerspectiveTransform)
        return;
    m_layer.setPerspectiveTransform(platform::Transform3D {});
    m_perspectiveTransform = platform::Transform3D {};
    m_lastAppliedTransformPoints.clear();
    if (m_frameBeforeTransform && !m_frameBeforeTransform->isEmpty())
        setGeometry(*m_frameBeforeTransform);
    m_hasPerspectiveTransform = false;
}

void ZVKRenderableView::updateTransformWithSize(platform::Size size)
{
    if (m_lastAppliedTransformPoints.size() < 4)
        return;
    if (std::all_of(m_lastAppliedTransformPoints.begin(), m_lastAppliedTransformPoints.end(),
            [](platform::Point p) { return p.x == 0 && p.y == 0; }))
        return;
    const auto points = m_lastAppliedTransformPoints;
    transformToFitQuad(points[0], points[1], points[3], points[2], size);
}

bool ZVKRenderableView::liesOnView(const QWidget* view) const
{
    for (const QWidget* v = parentWidget(); v; v = v->parentWidget())
        if (v == view)
            return true;
    return false;
}

void ZVKRenderableView::updateOnscreenContextParametersWithComposeCaptureView(QWidget* captureView)
{
    updateOnscreenContextCropRectWithComposeCaptureView(captureView);
    updateOnscreenContextTransformWithComposeCaptureView(captureView);
    updateOnscreenContextAlphaWithComposeCaptureView(captureView);
}

void ZVKRenderableView::updateOnscreenContextCropRectWithComposeCaptureView(QWidget* captureView)
{
    auto context = onscreenContext();
    if (!context || !captureView)
        return;
    // Every ancestor below the capture view clips its children.
    const QWidget* content = contentView();
    const QRectF full = rectIn(content, captureView);
    QRectF visible = full;
    for (const QWidget* p = content->parentWidget(); p && p != captureView; p = p->parentWidget())
        visible = visible.intersected(rectIn(p, captureView));
    if (full.width() <= 0 || full.height() <= 0)
        return;
    const double w = visible.isEmpty() ? 0 : visible.width() / full.width();
    const double h = visible.isEmpty() ? 0 : visible.height() / full.height();
    double x = visible.isEmpty() ? 0 : (visible.x() - full.x()) / full.width();
    double y = visible.isEmpty() ? 0 : (visible.y() - full.y()) / full.height();
    const platform::Size scale = scalingOfTransform(ZVKRenderableViewLayer::affineFromTransform3D(
        m_layer.hasPresentationLayer() ? m_layer.presentationTransform() : m_layer.transform()));
    if (scale.width < 0)
        x = 1 - w;
    if (scale.height < 0)
        y = 1 - h;
    context->setLayerCropRect({ x, y, w, h });
}

void ZVKRenderableView::updateOnscreenContextTransformWithComposeCaptureView(QWidget* captureView)
{
    auto context = onscreenContext();
    if (!context || !captureView || captureView->width() <= 0 || captureView->height() <= 0)
        return;
    platform::AffineTransform t;
    if (!m_subviewOfPostprocessingAnimationContainer) {
        for (QWidget* v = contentView(); v && v->parentWidget() && v != captureView; v = v->parentWidget()) {
            auto* renderable = dynamic_cast<ZVKRenderableView*>(v);
            if (!renderable)
                continue; // plain widgets have no transform
            // A quad fit is drawn by the perspective matrix; its layer transform would warp twice.
            if (renderable == this && m_hasPerspectiveTransform)
                continue;
            const auto& layer = renderable->layer();
            const platform::Transform3D layerTransform
                = layer.hasPresentationLayer() ? layer.presentationTransform() : layer.transform();
            t = concat(t, ZVKRenderableViewLayer::affineFromTransform3D(layerTransform));
            // A vertical move of a layer counts the other way in the composer's coordinates,
            // except the one that belongs to the view's own quad fit.
            if (layerTransform.m42 != 0 && layerTransform.m42 != m_perspectiveTransformBeforeInvert.m42)
                t = concat(t, platform::AffineTransform::translation(0, -2 * layerTransform.m42));
        }
    }
    const double sx = double(width()) / captureView->width();
    const double sy = double(height()) / captureView->height();
    t = t.scaled(sx, sy);
    if (t.a != sx)
        t.tx += (width() - width() * (t.a / sx)) / 2;
    if (t.d != sy)
        t.ty += (height() - height() * (t.d / sy)) / 2;
    context->setTransform(t);
}

void ZVKRenderableView::updateOnscreenContextAlphaWithComposeCaptureView(QWidget* captureView)
{
    auto context = onscreenContext();
    if (!context)
        return;
    if (m_onlyForAnimation) {
        context->setAlpha(0);
        return;
    }
    double alpha = 1;
    for (QWidget* v = contentView(); v && v != captureView; v = v->parentWidget()) {
        alpha *= effectOpacity(v);
        if (auto* renderable = dynamic_cast<ZVKRenderableView*>(v))
            alpha *= renderable->layer().hasPresentationLayer() ? renderable->layer().presentationOpacity()
                                                                : renderable->layer().opacity();
    }
    context->setAlpha(float(alpha));
}

void ZVKRenderableView::setRenderWithCompletedAnimationParameters(bool keep)
{
    const bool was = m_renderWithCompletedAnimationParameters;
    m_renderWithCompletedAnimationParameters = keep;
    if (was && !keep)
        setUpAsPostprocessingAnimationContainer(false);
}

void ZVKRenderableView::addRenderableAnimationGroup(QAnimationGroup* group, const QString& key)
{
    m_layer.addRenderableAnimationGroup(group, key);
}

void ZVKRenderableView::setUpAsPostprocessingAnimationContainer(bool container)
{
    m_postprocessingAnimationContainer = container;
    markSubviewsAsSubviewsOfPostprocessingAnimationContainer(container);
}

void ZVKRenderableView::markSubviewsAsSubviewsOfPostprocessingAnimationContainer(bool mark)
{
    for (QWidget* child : findChildren<QWidget*>())
        if (auto* renderable = dynamic_cast<ZVKRenderableView*>(child))
            renderable->setSubviewOfPostprocessingAnimationContainer(mark);
}

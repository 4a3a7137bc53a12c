/*
 * Shows the companion on the 3D display and covers it with a fading clock while idle mode is on.
 * An event filter on the root view turns show, hide and resize events into subscribing,
 * unsubscribing and layout. The idle flag drives setIdleOverlayVisible, which creates the overlay
 * and starts a one-second timer, or stops the timer and removes the overlay after a fade. Each
 * tick writes the time into the view model, whose changed signal repaints the overlay. Content and
 * overlay are siblings under the root view, so their stacking order matters.
 */
#include "VeyraWindowController.h"

#include "KalvoCompanion/interfaces/MentorContentView.h"
#include "KalvoCompanion/shell/services/IdleModeObserver.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>

namespace kalvo {

namespace {

constexpr int fadeMilliseconds = 300;
constexpr int v0TopInset = 18;

} // namespace

void IdleOverlayVM::setCurrentTime(const QString& time)
{
    m_currentTime = time;
    emit changed();
}

void IdleOverlayVM::setBackgroundColor(const QColor& color)
{
    m_backgroundColor = color;
    emit changed();
}

VeyraIdleOverlayView::VeyraIdleOverlayView(IdleOverlayVM& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    // Mouse events pass through to the companion beneath, which the overlay covers completely.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&model, &IdleOverlayVM::changed, this, qOverload<>(&QWidget::update));
}

QFont VeyraIdleOverlayView::clockFont() const
{
    const double s = 0.18 * height();
    QFont font = this->font();
    font.setWeight(QFont::Thin);
    font.setPixelSize(std::max(1, int(std::lround(s))));
    const int textWidth = QFontMetrics(font).horizontalAdvance(m_model.currentTime());
    if (textWidth > width() && textWidth > 0) {
        // At height 1080 the size starts at 194.4, set as 194 pixels. A text 2400 wide in a width
        // of 1920 gives factor 0.8 and 155 pixels. The factor stops at 0.5, so a very long text
        // can still be wider than the view. The lower limit of 1 is there because a pixel size
        // must be positive.
        const double factor = std::max(0.5, double(width()) / textWidth);
        font.setPixelSize(std::max(1, int(s * factor)));
    }
    return font;
}

QPointF VeyraIdleOverlayView::clockCentre() const
{
    // Uses the unshrunk size, so the centre stays put when clockFont shrinks the text. At height
    // 1080 it lies at 864 - 97.2 = 766.8.
    const double s = 0.18 * height();
    return QPointF(0.5 * width(), 0.8 * height() - 0.5 * s);
}

void VeyraIdleOverlayView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_model.backgroundColor());
    painter.setPen(Qt::white);
    painter.setFont(clockFont());
    const QPointF centre = clockCentre();
    const QFontMetricsF metrics(painter.font());
    // The box takes its height from the font really used, so moving its centre centres the shrunk
    // text too.
    QRectF box(0, 0, width(), metrics.height());
    box.moveCenter(centre);
    painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, m_model.currentTime());
}

VeyraViewController::VeyraViewController(QObject* parent)
    : QObject(parent)
{
    connectedDevice = [] { return VeyraDeviceManager::shared().state().connectedDevice(); };
}

VeyraViewController::~VeyraViewController()
{
    // The window owns the view and may already have deleted it, which leaves m_view null.
    if (m_view)
        m_view->removeEventFilter(this);
}

QWidget* VeyraViewController::view()
{
    if (!m_view) {
        // Made without a parent; adding it to the window's layout in make() hands it over to the
        // window.
        m_view = new QWidget;
        QPalette palette = m_view->palette();
        palette.setColor(QPalette::Window, Qt::black);
        m_view->setPalette(palette);
        // Without this the palette's black would not be painted, and it shows in the strip above
        // content that is moved down.
        m_view->setAutoFillBackground(true);
        m_view->installEventFilter(this);
    }
    return m_view;
}

QString VeyraViewController::formatTime(const QTime& time, const QLocale& locale)
{
    return locale.toString(time, QStringLiteral("h:mm AP"));
}

bool VeyraViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view) {
        switch (event->type()) {
        case QEvent::Resize:
            layoutContent();
            break;
        case QEvent::Show:
            viewWillAppear();
            break;
        case QEvent::Hide:
            viewWillDisappear();
            break;
        default:
            break;
        }
    }
    // The base call does not consume the event, so the view still handles it itself.
    return QObject::eventFilter(watched, event);
}

void VeyraViewController::layoutContent()
{
    if (!m_view)
        return;
    // The content is moved, not resized: with an inset of 18 in a view 1080 high, it runs from 18
    // to 1098.
    if (m_content)
        m_content->setGeometry(m_view->rect().translated(0, m_contentTopInset));
    if (idleOverlayVC)
        idleOverlayVC->setGeometry(m_view->rect());
}

void VeyraViewController::embed(MentorViewController* controller)
{
    if (!controller)
        return;
    // The child is recorded even when it has no content view, so removeMentorViewController can
    // still drop it.
    m_children.push_back(controller);
    MentorContentView* content = controller->contentView();
    if (!content)
        return;
    content->windowDisplayMode = WindowMode::external;
    QWidget* root = view();
    content->setParent(root);
    // A newly parented widget lands on top of its siblings, so it has to be pushed below the
    // overlay or it would hide the clock.
    if (idleOverlayVC)
        content->stackUnder(idleOverlayVC);
    else
        content->lower();
    const auto device = connectedDevice ? connectedDevice() : std::nullopt;
    // Has to be known before layoutContent runs, since that applies the inset.
    m_contentTopInset = device && device->version == VeyraDevice::Version::v0 ? v0TopInset : 0;
    m_content = content;
    layoutContent();
    // setParent hides a widget, so it must be shown again.
    content->show();
}

void VeyraViewController::removeMentorViewController()
{
    // Removes the first child that is still alive and then stops; entries whose controller has
    // been deleted are passed over.
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        MentorViewController* child = *it;
        if (!child)
            continue;
        // Content that has since moved to another parent is left alone. Otherwise it is detached
        // but not deleted.
        if (MentorContentView* content = child->contentView(); content && content->parentWidget() == m_view) {
            content->setParent(nullptr);
            if (m_content == content)
                m_content = nullptr;
        }
        m_children.erase(it);
        return;
    }
}

void VeyraViewController::viewWillAppear()
{
    // An idle flag set by the owner beforehand is kept.
    if (!idleMode)
        idleMode = &IdleModeObserver::shared().isIdleModeActive;
    // Dropping older subscriptions first keeps repeated show events from stacking up callbacks.
    observableSubscribers.clear();
    QPointer<VeyraViewController> weakSelf = this;
    observableSubscribers.push_back(idleMode->subscribe([weakSelf](bool active) {
        if (!weakSelf)
            return;
        if (active) {
            weakSelf->idleOverlayVM.setBackgroundColor(QColor(0, 0, 0, 128));
            // The time is set before the overlay appears, as the first tick comes only a second
            // later and an old time would show until then.
            weakSelf->currentTime = formatTime(weakSelf->now());
            weakSelf->idleOverlayVM.setCurrentTime(weakSelf->currentTime);
        }
        weakSelf->setIdleOverlayVisible(active);
    }));
    // Applies the present value, so a view shown during idle mode does not wait for the next
    // change.
    setIdleOverlayVisible(idleMode->value());
}

void VeyraViewController::viewWillDisappear()
{
    // Only the subscription and the clock end here; an existing overlay stays in place until the
    // next show applies the flag again.
    observableSubscribers.clear();
    if (timer) {
        timer->stop();
        timer->deleteLater();
        timer = nullptr;
    }
}

void VeyraViewController::startClock()
{
    // A repeated show replaces the running timer, so there is just one ticking.
    if (timer) {
        timer->stop();
        timer->deleteLater();
        timer = nullptr;
    }
    timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &VeyraViewController::tick);
    timer->start();
}

void VeyraViewController::tick()
{
    currentTime = formatTime(now());
    idleOverlayVM.setCurrentTime(currentTime);
}

void VeyraViewController::setIdleOverlayVisible(bool visible)
{
    // A show during a fade-out keeps the overlay: the pending removal is dropped.
    const int generation = ++m_fadeGeneration;
    // Needs a live overlay. The effect starts at opacity 0, so a new overlay fades in from
    // nothing. No start value is set, so a later fade begins at the current opacity: a show at 0.4
    // during a fade-out goes from 0.4 to 1.
    auto fadeTo = [this](double opacity) -> QPropertyAnimation* {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(idleOverlayVC->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(idleOverlayVC);
            effect->setOpacity(0);
            idleOverlayVC->setGraphicsEffect(effect);
        }
        auto* animation = new QPropertyAnimation(effect, "opacity", idleOverlayVC);
        animation->setDuration(fadeMilliseconds);
        animation->setEndValue(opacity);
        return animation;
    };
    if (visible) {
        if (idleOverlayVC) {
            idleOverlayVC->raise();
        } else {
            idleOverlayVC = new VeyraIdleOverlayView(idleOverlayVM, view());
            idleOverlayVC->setGeometry(view()->rect());
            idleOverlayVC->show();
            idleOverlayVC->raise();
        }
        startClock();
        fadeTo(1.0)->start(QAbstractAnimation::DeleteWhenStopped);
        return;
    }
    // The clock stops at once, so the time stands still while the overlay fades out.
    if (timer) {
        timer->stop();
        timer->deleteLater();
        timer = nullptr;
    }
    // fadeTo would dereference a null overlay.
    if (!idleOverlayVC)
        return;
    auto* animation = fadeTo(0.0);
    connect(animation, &QPropertyAnimation::finished, this, [this, generation] {
        // If the hide took generation 5 and a show then took 6, the numbers differ here and the
        // overlay survives.
        if (generation != m_fadeGeneration || !idleOverlayVC)
            return;
        idleOverlayVC->deleteLater();
        idleOverlayVC = nullptr;
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

std::unique_ptr<VeyraWindowController> VeyraWindowController::make()
{
    auto* window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    // Keeps the window from taking activation away from the one in use when it appears.
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    auto controller = std::make_unique<VeyraWindowController>(window);
    auto* content = new VeyraViewController(controller.get());
    auto* layout = new QGridLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the window the view's parent, and with that its owner.
    layout->addWidget(content->view(), 0, 0);
    controller->m_content = content;
    return controller;
}

} // namespace kalvo

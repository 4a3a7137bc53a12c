// The content view's display modes: the parts of each layout, hovering in compact mode, the
// caption bar of the expanded window and the drop target.
#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"
#include "KalvoCompanion/window/views/Animator.h"
#include "KalvoCompanion/window/views/CompanionButtonsView.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DragAndDropView.h"
#include "KalvoCompanion/window/views/RadialMenuController.h"
#include "KalvoCompanion/window/views/StatusBadge.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"
#include "LiveMentorContentView.h"

#include <QAbstractButton>
#include <QCursor>
#include <QDragEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace kalvo {

namespace {

constexpr int hoverFadeMs = 250;
constexpr int captionFadeMs = 100;
constexpr int containerInfoDisplayMs = 4000;

std::optional<windowgeometry::MainScreen> mainScreen()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return windowgeometry::MainScreen { QRectF(screen->geometry()), QRectF(screen->availableGeometry()) };
}

QPixmap symbolPixmap(const QString& name, int pointSize, const QList<QColor>& palette, qreal ratio)
{
    if (!SymbolImage::exists(name))
        return {};
    QImage image = SymbolImage(name).render(int(std::lround(pointSize * 1.2 * ratio)), palette);
    image.setDevicePixelRatio(ratio);
    return QPixmap::fromImage(image);
}

// The caption bar's background: black at half opacity along its top edge, clear at its bottom.
class CaptionBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QLinearGradient gradient(QPointF(0, 0), QPointF(0, height()));
        gradient.setColorAt(0, QColor(0, 0, 0, 128));
        gradient.setColorAt(1, Qt::transparent);
        painter.fillRect(rect(), gradient);
    }
};

// The program's logo at the top left of the expanded window.
class LogoView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The first 25 points lie outside the window.
        QFont font = this->font();
        font.setPixelSize(28);
        font.setWeight(QFont::Bold);
        painter.setFont(font);
        painter.setPen(Qt::white);
        const QRectF name(45, 0, width() - 45, height());
        painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Kalvo Companion"));
        const qreal nameWidth = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Kalvo Companion"));
        QFont badge = font;
        badge.setPixelSize(11);
        painter.setFont(badge);
        const QRectF pill(45 + nameWidth + 10, height() / 2 - 9, 38, 18);
        painter.setPen(QPen(Qt::white, 1.5));
        painter.drawRoundedRect(pill, 9, 9);
        painter.drawText(pill, Qt::AlignCenter, QStringLiteral("BETA"));
    }
};

// The borderless mode button with its symbol and a soft shadow.
class ModeButton : public QAbstractButton {
public:
    explicit ModeButton(QWidget* parent)
        : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setColor(QColor(0, 0, 0, 178));
        shadow->setOffset(0, 1);
        shadow->setBlurRadius(4);
        setGraphicsEffect(shadow);
    }
    QSize sizeHint() const override { return { 28, 28 }; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QPixmap image = symbolPixmap(
            QStringLiteral("arrow.up.right.and.arrow.down.left.square"), 20, { Qt::white }, devicePixelRatioF());
        if (!image.isNull())
            painter.drawPixmap(QRectF(QPointF(0, 0), image.deviceIndependentSize())
                                   .translated((QSizeF(size()) - image.deviceIndependentSize()).width() / 2,
                                       (QSizeF(size()) - image.deviceIndependentSize()).height() / 2),
                image, QRectF(image.rect()));
    }
};

} // namespace

void LiveMentorContentView::applyWindowDisplayMode()
{
    const WindowMode mode = windowDisplayMode();
    if (onRequestCallStateUpdate)
        onRequestCallStateUpdate();
    // In the 3D display the view is not in the companion window, which keeps its attributes.
    if (auto* window = dynamic_cast<MentorWindow*>(this->window()))
        window->applyWindowAttributes(mode);
    rebuildLayout();
    if (delegate)
        delegate->updateProgressIndicatorMode(mode);
}

void LiveMentorContentView::toggleWindowMode()
{
    auto* window = dynamic_cast<MentorWindow*>(this->window());
    if (!window)
        return;
    const WindowMode current = windowDisplayMode();
    if (current == WindowMode::compact)
        m_windowPosition = QPointF(window->pos());
    const WindowMode next = current == WindowMode::compact ? WindowMode::expanded : WindowMode::compact;
    windowDisplayMode = next;
    window->resizeTo(windowgeometry::windowSize(next, mainScreen()));
    if (next == WindowMode::compact && m_windowPosition)
        window->move(m_windowPosition->toPoint());
}

void LiveMentorContentView::clearModeParts()
{
    for (QWidget* part : { static_cast<QWidget*>(m_containerInfoView), static_cast<QWidget*>(m_captionBar),
             m_logoView.data(), m_modeButton.data() }) {
        if (part) {
            part->hide();
            part->deleteLater();
        }
    }
    m_containerInfoView = nullptr;
    m_panelView = nullptr;
    m_captionBar = nullptr;
    m_bottomOverlayTitleLabel = nullptr;
    m_bottomOverlaySubtitleLabel = nullptr;
    m_bottomOverlayBadgeView = nullptr;
    m_bottomOverlayStatusView = nullptr;
    m_logoView = nullptr;
    m_modeButton = nullptr;
}

void LiveMentorContentView::rebuildLayout()
{
    clearModeParts();
    // The drop target lies beneath everything; drops on the parts above reach it through the view.
    dragDropView()->lower();
    const WindowMode mode = windowDisplayMode();
    if (m_playerView) {
        m_playerView->cropsFrames = mode != WindowMode::expanded;
        m_playerView->updateCropRect();
    }
    if (mode == WindowMode::compact) {
        layOutPanel();
    } else {
        if (mode == WindowMode::expanded) {
            layOutCaptionBar();
            layOutLogoAndModeButton();
        }
        // Hovering belongs to the compact window.
        if (m_radialMenuController)
            m_radialMenuController->removeAllItems();
        m_isHoveringOverRelevantView = false;
        stopTitleDisplayTimer();
        if (delegate)
            delegate->fadeTitleBar(false, false);
    }
    layOut();
}

void LiveMentorContentView::layOutPanel()
{
    if (!m_buttonsController)
        return;
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("containerInfoView"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#containerInfoView { background: black; border-radius: 15px; }"));
    m_containerInfoView = box;
    Animator::fade(box, 0, 0);
    if (!m_navigationController)
        return;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new CompanionPanelView(*m_buttonsController, *m_navigationController, box);
    // The compact panel never offers the arrows: the radial menu switches companions there.
    panel->setHideArrowsAlways(true);
    layout->addWidget(panel);
    m_panelView = panel;
    if (m_forcedlyShowContainerInfo)
        Animator::fade(box, 1, 0);
    else
        fadeContainerInfo(false);
}

void LiveMentorContentView::layOutCaptionBar()
{
    auto* bar = new CaptionBar(this);
    bar->setObjectName(QStringLiteral("captionBar"));
    m_captionBar = bar;
    const MentorInfoRef shown = m_session->mentor;

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    nameRow->setContentsMargins(0, 0, 0, 0);
    auto* status = new QLabel(bar);
    status->setAccessibleName(QStringLiteral("Status"));
    status->hide();
    m_bottomOverlayStatusView = status;
    auto* title = new QLabel(bar);
    QFont titleFont = title->font();
    titleFont.setPixelSize(26);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setStyleSheet(QStringLiteral("color: white;"));
    title->setText(shown ? shown->details.firstName + QLatin1Char(' ') + shown->details.lastName : QString());
    m_bottomOverlayTitleLabel = title;
    auto* badge = new QLabel(bar);
    badge->setAccessibleName(QStringLiteral("Checkmark seal"));
    badge->setPixmap(symbolPixmap(
        QStringLiteral("checkmark.seal.fill"), 19, { QColor(0x50, 0x50, 0x50), Qt::white }, devicePixelRatioF()));
    badge->setVisible(shown && shown->details.userId.has_value());
    m_bottomOverlayBadgeView = badge;
    nameRow->addWidget(status, 0, Qt::AlignVCenter);
    nameRow->addWidget(title, 0, Qt::AlignVCenter);
    nameRow->addWidget(badge, 0, Qt::AlignVCenter);

    auto* subtitle = new QLabel(bar);
    QFont subtitleFont = subtitle->font();
    subtitleFont.setPixelSize(18);
    subtitle->setFont(subtitleFont);
    subtitle->setStyleSheet(QStringLiteral("color: white;"));
    const QString jobTitle = shown ? shown->details.jobTitle.value_or(QString()) : QString();
    subtitle->setText(jobTitle);
    subtitle->setVisible(!jobTitle.isEmpty());
    m_bottomOverlaySubtitleLabel = subtitle;

    // The name block: 20 in from the left, 20 down from the top with a job title, else centred.
    auto* barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(20, 0, 0, 0);
    auto* names = new QVBoxLayout;
    names->setSpacing(10);
    names->addLayout(nameRow);
    if (!jobTitle.isEmpty())
        names->addWidget(subtitle, 0, Qt::AlignLeft);
    if (jobTitle.isEmpty()) {
        barLayout->addStretch();
        barLayout->addLayout(names);
        barLayout->addStretch();
    } else {
        barLayout->addSpacing(20);
        barLayout->addLayout(names);
        barLayout->addStretch();
    }
    barLayout->setAlignment(names, Qt::AlignLeft);

    if (shown && shown->details.userId) {
        if (const auto presence
            = remoteStatus ? remoteStatus(*shown->details.userId) : std::optional<signalling::UserStatus>()) {
            status->setPixmap(symbolPixmap(
                QStringLiteral("circle.fill"), 13, { StatusBadge::color(*presence) }, devicePixelRatioF()));
            auto* shadow = new QGraphicsDropShadowEffect(status);
            shadow->setOffset(0, 1);
            shadow->setBlurRadius(2);
            shadow->setColor(QColor(0, 0, 0, 64));
            status->setGraphicsEffect(shadow);
            status->show();
        }
    }

    if (m_buttonsController) {
        // Centred over the whole bar, whatever the name block takes.
        auto* buttons = new CompanionButtonsView(std::make_unique<CompanionButtonsBuilder>(*m_buttonsController), bar);
        buttons->setObjectName(QStringLiteral("captionButtons"));
        buttons->setFixedWidth(int(windowgeometry::infoBoxWidth));
    }
    bar->show();
    Animator::fade(bar, 0, 0);
    Animator::fade(bar, 1, captionFadeMs);
}

void LiveMentorContentView::layOutLogoAndModeButton()
{
    auto* logo = new LogoView(this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->show();
    m_logoView = logo;
    auto* button = new ModeButton(this);
    button->setObjectName(QStringLiteral("modeButton"));
    button->setAccessibleName(QStringLiteral("Window mode"));
    connect(button, &QAbstractButton::clicked, this, [this] { toggleWindowMode(); });
    button->show();
    m_modeButton = button;
}

void LiveMentorContentView::updateBottomOverlay(const UserInfoModel& person)
{
    if (m_bottomOverlayTitleLabel)
        m_bottomOverlayTitleLabel->setText(person.userName);
    if (m_bottomOverlaySubtitleLabel)
        m_bottomOverlaySubtitleLabel->setText(person.jobTitle.value_or(QString()));
    if (m_bottomOverlayBadgeView)
        m_bottomOverlayBadgeView->setVisible(person.isRealUser);
    if (m_bottomOverlayStatusView) {
        if (!person.status) {
            m_bottomOverlayStatusView->hide();
        } else {
            m_bottomOverlayStatusView->setPixmap(symbolPixmap(
                QStringLiteral("circle.fill"), 13, { StatusBadge::color(*person.status) }, devicePixelRatioF()));
            m_bottomOverlayStatusView->show();
        }
    }
}

// Hovering.

void LiveMentorContentView::setRadialMenuController(RadialMenuController* controller)
{
    m_radialMenuController = controller;
}

bool LiveMentorContentView::isOverRelevantArea(const QPoint& point, bool wasHovering) const
{
    // Once hovering, the radial menu's circle keeps the controls up while the pointer moves
    // out to a bubble.
    if (wasHovering && m_radialMenuController) {
        const QRectF menu = m_radialMenuController->menuFrame();
        QPainterPath oval;
        oval.addEllipse(menu);
        if (!menu.isEmpty() && oval.contains(QPointF(point)))
            return true;
    }
    if (m_containerInfoView && m_containerInfoView->geometry().contains(point))
        return true;
    if (delegate && delegate->titleBarContains(point))
        return true;
    // The avatar's circle, not the transparent corners of its square.
    const QRectF player(m_playerContainerView->geometry());
    if (windowDisplayMode() != WindowMode::compact)
        return player.contains(QPointF(point));
    QPainterPath circle;
    circle.addEllipse(player);
    return circle.contains(QPointF(point));
}

void LiveMentorContentView::updateHover(const QPoint& point)
{
    if (windowDisplayMode() != WindowMode::compact)
        return;
    const bool was = m_isHoveringOverRelevantView;
    const bool now = isOverRelevantArea(point, was);
    m_isHoveringOverRelevantView = now;
    stopTitleDisplayTimer();
    if (now == was)
        return;
    if (now)
        showHoverControls();
    else if (!m_buttonsController || !m_buttonsController->isStatusMenuShown())
        hideHoverControls();
    updateWindowShape();
}

void LiveMentorContentView::statusMenuShownDidChange(bool shown)
{
    const QPoint pointer = mapFromGlobal(QCursor::pos());
    if (!rect().contains(pointer) && !shown) {
        m_isHoveringOverRelevantView = false;
        stopTitleDisplayTimer();
        hideHoverControls();
        updateWindowShape();
    }
}

void LiveMentorContentView::updateWindowShape()
{
    auto* window = dynamic_cast<MentorWindow*>(this->window());
    if (!window)
        return;
    if (windowDisplayMode() != WindowMode::compact) {
        window->setDrawnShape(std::nullopt);
        return;
    }
    // The avatar's circle and the panel's box; the title bar and the radial menu while shown.
    const QPoint offset = mapTo(window, QPoint(0, 0));
    QRegion shape(m_playerContainerView->geometry(), QRegion::Ellipse);
    if (m_containerInfoView)
        shape += m_containerInfoView->geometry();
    if (m_isHoveringOverRelevantView) {
        if (delegate)
            shape += delegate->titleBarFrame();
        if (m_radialMenuController)
            shape += QRegion(m_radialMenuController->menuFrame().toAlignedRect(), QRegion::Ellipse);
    }
    window->setDrawnShape(shape.translated(offset));
}

void LiveMentorContentView::showHoverControls()
{
    if (!m_forcedlyShowContainerInfo)
        fadeContainerInfo(true);
    if (m_radialMenuController)
        m_radialMenuController->show(true);
    if (delegate)
        delegate->fadeTitleBar(true, true);
}

void LiveMentorContentView::hideHoverControls()
{
    if (!m_forcedlyShowContainerInfo)
        fadeContainerInfo(false);
    if (m_radialMenuController)
        m_radialMenuController->hide(true);
    if (delegate)
        delegate->fadeTitleBar(false, true);
}

void LiveMentorContentView::fadeContainerInfo(bool visible)
{
    Animator::fade(m_containerInfoView, visible ? 1 : 0, hoverFadeMs);
    if (!visible && onDismissInfoView)
        onDismissInfoView();
}

void LiveMentorContentView::stopTitleDisplayTimer()
{
    if (m_titleDisplayTimer) {
        m_titleDisplayTimer->stop();
        m_titleDisplayTimer->deleteLater();
        m_titleDisplayTimer = nullptr;
    }
}

void LiveMentorContentView::showContainerInfoTemporarily()
{
    if (windowDisplayMode() != WindowMode::compact || m_isHoveringOverRelevantView)
        return;
    stopTitleDisplayTimer();
    QPointer<LiveMentorContentView> self(this);
    Animator::fade(m_containerInfoView, 1, hoverFadeMs, QEasingCurve::InOutQuad, [self](bool finished) {
        if (!self || !finished)
            return;
        self->stopTitleDisplayTimer();
        auto* timer = new QTimer(self);
        timer->setSingleShot(true);
        timer->setInterval(containerInfoDisplayMs);
        QObject::connect(timer, &QTimer::timeout, self, [self] {
            if (!self)
                return;
            self->stopTitleDisplayTimer();
            if (!self->m_isHoveringOverRelevantView && !self->m_forcedlyShowContainerInfo)
                self->fadeContainerInfo(false);
        });
        self->m_titleDisplayTimer = timer;
        timer->start();
    });
}

void LiveMentorContentView::setForcedlyShowContainerInfo(bool forced)
{
    if (forced == m_forcedlyShowContainerInfo)
        return;
    m_forcedlyShowContainerInfo = forced;
    if (forced)
        Animator::fade(m_containerInfoView, 1, hoverFadeMs);
}

bool LiveMentorContentView::isPanelInteractive(const QPoint& point) const
{
    if (!m_containerInfoView || !m_containerInfoView->geometry().contains(point) || !m_panelView)
        return false;
    return m_panelView->isInteractive(m_panelView->mapFrom(this, point));
}

bool LiveMentorContentView::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::Enter:
    case QEvent::Leave: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != window() || !isVisible())
            break;
        QPoint global = QCursor::pos();
        if (event->type() == QEvent::MouseMove)
            global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        QPoint point = mapFromGlobal(global);
        // Leaving the window leaves every part of it, wherever the pointer is reported.
        if (event->type() == QEvent::Leave && widget == window() && !window()->geometry().contains(global))
            point = QPoint(-1, -1);
        updateHover(point);
        break;
    }
    default:
        break;
    }
    return MentorContentView::eventFilter(watched, event);
}

// Overlays.

void LiveMentorContentView::attachOverlay(QWidget* overlay)
{
    if (!overlay)
        return;
    overlay->setParent(m_playerContainerView);
    m_overlays.erase(std::remove(m_overlays.begin(), m_overlays.end(), nullptr), m_overlays.end());
    if (std::find(m_overlays.begin(), m_overlays.end(), overlay) == m_overlays.end())
        m_overlays.emplace_back(overlay);
    // Stacked over the player in the order they came.
    for (const auto& attached : m_overlays)
        attached->raise();
    overlay->show();
    layOut();
}

void LiveMentorContentView::detachOverlay(QWidget* overlay)
{
    if (!overlay)
        return;
    m_overlays.erase(std::remove(m_overlays.begin(), m_overlays.end(), overlay), m_overlays.end());
    overlay->hide();
    overlay->setParent(nullptr);
}

// Dropped files.

DragAndDropView* LiveMentorContentView::dragDropView()
{
    if (!m_dragDropView) {
        auto* view = new DragAndDropView(this);
        view->setGeometry(0, 0, 100, 100);
        view->allowedFileTypes = QStringList { QStringLiteral("image/*"), QStringLiteral("application/pdf") };
        // Drags reach it through this view, whichever part of the view lies under the pointer;
        // clicks go past it to what lies below (the radial menu's bubbles lie beneath the rest).
        view->setAcceptDrops(false);
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
        QPointer<LiveMentorContentView> self(this);
        view->onDrop = [self](const QList<QUrl>& urls) {
            if (!self || urls.isEmpty())
                return;
            for (const QUrl& url : urls)
                std::printf("*** dropped File: %s\n", url.toString().toUtf8().constData());
            std::fflush(stdout);
            if (self->onSelectFile)
                self->onSelectFile(urls.front());
        };
        view->lower();
        view->show();
        m_dragDropView = view;
    }
    return m_dragDropView;
}

// Drags over the avatar or the panel reach the drop target beneath them.
void LiveMentorContentView::dragEnterEvent(QDragEnterEvent* event)
{
    dragDropView()->draggingEntered(event);
}

void LiveMentorContentView::dragMoveEvent(QDragMoveEvent* event)
{
    dragDropView()->draggingUpdated(event);
}

void LiveMentorContentView::dragLeaveEvent(QDragLeaveEvent* event)
{
    dragDropView()->draggingExited();
    event->accept();
}

void LiveMentorContentView::dropEvent(QDropEvent* event)
{
    dragDropView()->performDragOperation(event);
}

} // namespace kalvo

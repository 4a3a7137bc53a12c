// The content view's display modes: the parts of each layout and the caption bar of the expanded window.
#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"
#include "KalvoCompanion/window/views/Animator.h"
#include "KalvoCompanion/window/views/CompanionButtonsView.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DragAndDropView.h"
#include "KalvoCompanion/window/views/StatusBadge.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"
#include "LiveMentorContentView.h"

#include <QAbstractButton>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

namespace kalvo {

namespace {

// Builds and removes the widgets that differ between the compact, expanded and external displays.
// toggleWindowMode works out the size and place of the next window and assigns windowDisplayMode;
// applyWindowDisplayMode carries a mode out, going from the call state callback to the window's
// attributes and then to rebuildLayout. That method first drops the parts of the previous mode,
// then creates either the panel box or the caption bar with logo and mode button, and lays
// everything out at the end. m_windowPosition carries the compact origin across the time spent
// expanded, and updateBottomOverlay refreshes a caption bar that already exists.
constexpr int captionFadeMs = 100;

// Empty when no primary screen is reported; toggleWindowMode then hands over no screen-based
// frame.
std::optional<windowgeometry::MainScreen> mainScreen()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return windowgeometry::MainScreen { QRectF(screen->geometry()), QRectF(screen->availableGeometry()) };
}

// Gives a null pixmap for an unknown symbol name, which ModeButton checks for before drawing.
QPixmap symbolPixmap(const QString& name, int pointSize, const QList<QColor>& palette, qreal ratio)
{
    if (!SymbolImage::exists(name))
        return {};
    // Rendered in device pixels and then tagged with the ratio, so it stays sharp without growing
    // on screen: size 20 at ratio 2 gives 20 * 1.2 * 2 = 48 pixels, drawn as 24 logical units.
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
        // Placed from the measured text, so it follows the font actually used: a name 240 wide
        // puts the pill at 45 + 240 + 10 = 295. The corner radius of 9 is half its height of 18,
        // which makes the ends round.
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
        // The button takes ownership of the effect, so it needs no cleanup of its own.
        setGraphicsEffect(shadow);
    }
    QSize sizeHint() const override { return { 28, 28 }; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The symbol is centred by halving the space left over: a square one of 24 in a button of
        // 28 gets a margin of (28 - 24) / 2 = 2 on each side. If the symbol is missing nothing is
        // painted, but the button still takes clicks.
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
    // Told last, when the parts of the new mode already exist.
    if (delegate)
        delegate->updateProgressIndicatorMode(mode);
}

void LiveMentorContentView::toggleWindowMode()
{
    auto* window = dynamic_cast<MentorWindow*>(this->window());
    if (!window)
        return;
    const WindowMode current = windowDisplayMode();
    // The compact window is frameless: where it lies is where its client area does. (Moving by the
    // frame's corner would count a decoration the expanded window had a moment before.)
    if (current == WindowMode::compact)
        m_windowPosition = QPointF(window->geometry().topLeft());
    // Any mode other than compact leads back to compact, so the external display does so as well
    // as the expanded one.
    const WindowMode next = current == WindowMode::compact ? WindowMode::expanded : WindowMode::compact;
    const QSizeF size = windowgeometry::windowSize(next, mainScreen());
    // Going back to compact reuses the origin saved on the way out: a window that lay at (900,
    // 500) returns there whatever was done to the expanded one. Without a saved origin, or when
    // expanding, the frame is derived from the screen. Either frame is handed over before
    // windowDisplayMode changes, so that code reacting to the change can already use it.
    if (next == WindowMode::compact && m_windowPosition)
        window->setFrameForNextMode(QRect(m_windowPosition->toPoint(), size.toSize()));
    else if (const auto screen = mainScreen())
        window->setFrameForNextMode(windowgeometry::resizedFrame(size, *screen).toRect());
    windowDisplayMode = next;
    window->resizeTo(size);
    // Pins the saved origin once more after the resize, keeping the size the window really got
    // instead of the one requested.
    if (next == WindowMode::compact && m_windowPosition)
        window->setGeometry(QRect(m_windowPosition->toPoint(), window->geometry().size()));
}

void LiveMentorContentView::clearModeParts()
{
    // Only these four are deleted; the panel and the caption labels are children of the box and
    // the bar and go with them. Deletion is deferred so that a part still handling an event can
    // finish, and each is hidden first so that it does not show beside its replacement until then.
    for (QWidget* part : { static_cast<QWidget*>(m_containerInfoView), static_cast<QWidget*>(m_captionBar),
             m_logoView.data(), m_modeButton.data() }) {
        if (part) {
            part->hide();
            part->deleteLater();
        }
    }
    // Guarded pointers clear themselves only on actual deletion, which comes later. Resetting them
    // here keeps the rest of the rebuild from working on parts that are about to go.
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
        // Frames are cropped in the compact and external displays and left whole in the expanded
        // one; the crop rectangle is updated right after the switch so that it matches.
        m_playerView->cropsFrames = mode != WindowMode::expanded;
        m_playerView->updateCropRect();
    }
    if (mode == WindowMode::compact) {
        layOutPanel();
    } else {
        // The external display gets neither group, which leaves the avatar alone.
        if (mode == WindowMode::expanded) {
            layOutCaptionBar();
            layOutLogoAndModeButton();
        }
        // Hovering belongs to the compact window.
        if (m_radialMenuController)
            m_radialMenuController->removeAllItems();
        // A flag left true would make updateHover see no change when the pointer next enters the
        // compact avatar, and the controls would not appear.
        m_isHoveringOverRelevantView = false;
        stopTitleDisplayTimer();
        if (delegate)
            delegate->fadeTitleBar(false, false);
    }
    // Comes last so that the parts just created are laid out too.
    layOut();
}

void LiveMentorContentView::layOutPanel()
{
    // Without the buttons controller there is no box at all; without the navigation controller the
    // box is created clear and gets no panel.
    if (!m_buttonsController)
        return;
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("containerInfoView"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#containerInfoView { background: black; border-radius: 15px; }"));
    m_containerInfoView = box;
    // A fade of zero length, so the box starts out clear instead of flashing up at full opacity.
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
    // A forced box is visible again straight after a rebuild. Otherwise it is hidden through
    // fadeContainerInfo, which also runs onDismissInfoView.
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
    // May be empty: the title and job title then become empty strings, and the badge and the
    // status dot stay hidden.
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
    // The seal marks a mentor that has a user id.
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
    // The label is always created, so updateBottomOverlay has something to write to, but it takes
    // a place in the layout only with a job title, so that an empty row does not push the name off
    // centre.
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

    // The dot needs a mentor with a user id, a remoteStatus callback and an answer from it. If one
    // of them is lacking, the label stays hidden as it was created.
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
        // The width is fixed here because the buttons are parented to the bar without being added
        // to its layout, which therefore does not size them.
        buttons->setFixedWidth(int(windowgeometry::infoBoxWidth));
    }
    // Showing the bar shows the children created above as well, except those hidden explicitly,
    // such as a dot without a presence.
    bar->show();
    // Made clear at once and then faded in over 100 ms; without the first step there would be
    // nothing to fade from.
    Animator::fade(bar, 0, 0);
    Animator::fade(bar, 1, captionFadeMs);
}

void LiveMentorContentView::layOutLogoAndModeButton()
{
    auto* logo = new LogoView(this);
    logo->setObjectName(QStringLiteral("logo"));
    // Widgets added to a parent that is already visible stay hidden until shown, hence the
    // explicit calls here and for the button.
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
    // Every label is checked because they exist only with the caption bar: after a rebuild into
    // another mode the pointers are null and the call changes nothing. The title is the person's
    // userName here, while the bar is first built from first and last name.
    if (m_bottomOverlayTitleLabel)
        m_bottomOverlayTitleLabel->setText(person.userName);
    if (m_bottomOverlaySubtitleLabel)
        m_bottomOverlaySubtitleLabel->setText(person.jobTitle.value_or(QString()));
    if (m_bottomOverlayBadgeView)
        m_bottomOverlayBadgeView->setVisible(person.isRealUser);
    if (m_bottomOverlayStatusView) {
        // No known status hides the dot, so that the colour of the person shown before does not
        // linger.
        if (!person.status) {
            m_bottomOverlayStatusView->hide();
        } else {
            m_bottomOverlayStatusView->setPixmap(symbolPixmap(
                QStringLiteral("circle.fill"), 13, { StatusBadge::color(*person.status) }, devicePixelRatioF()));
            m_bottomOverlayStatusView->show();
        }
    }
}

} // namespace kalvo

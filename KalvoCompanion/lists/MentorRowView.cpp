/*
 * Builds one contacts row from a MentorRowModel and turns clicks on its buttons into
 * MentorRowAction values for a callback. Name, picture, job title and the set of buttons are laid
 * out once in the constructor, while presence and favourite state follow the model through
 * subscriptions. Hovering shows the buttons. The call button reports at once for a companion
 * without a user id and otherwise opens a popover, whose open state keeps the buttons in place
 * when the pointer leaves.
 */
#include "MentorRowView.h"

#include "CallActionsPopover.h"
#include "KalvoCompanion/shell/kit/SpinnerView.h"
#include "ListsWidgets.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace kalvo {

namespace {

// A white seal with the check mark cut out of it.
class VerifiedSealBadge : public QWidget {
public:
    explicit VerifiedSealBadge(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(20, 20);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("seal"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The seal is painted on a layer of its own because cutting out the mark erases pixels;
        // done straight on the widget, it would also erase what is already painted beneath. At
        // ratio 2 the layer has 40 by 40 pixels, yet drawing still uses coordinates from 0 to 20.
        QImage layer(size() * 2, QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(2);
        layer.fill(Qt::transparent);
        QPainter group(&layer);
        group.setRenderHint(QPainter::Antialiasing);
        group.setPen(Qt::NoPen);
        group.setBrush(Qt::white);
        QPainterPath seal;
        const QPointF centre(10, 10);
        // Walks round the centre in 24 steps of 15 degrees, with radius 10 on even steps and 8.6
        // on odd ones, which gives twelve points. Step 0 starts the path at (20, 10).
        for (int i = 0; i < 24; ++i) {
            const double angle = i * M_PI / 12;
            const double radius = i % 2 ? 8.6 : 10;
            const QPointF point = centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
            i ? seal.lineTo(point) : seal.moveTo(point);
        }
        seal.closeSubpath();
        group.drawPath(seal);
        // The check mark, stretched 1.18 wide and 0.9 high, cut out of the seal.
        group.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        // Moving the origin before scaling makes the stretch work from the centre: the mark's end
        // (3.4, -2.6) lands near (14.0, 7.7). The pen is stretched with it.
        group.translate(centre);
        group.scale(1.18, 0.9);
        // The colour has no effect here, since this composition mode uses only the source's
        // opacity.
        QPen check(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        group.setPen(check);
        group.setBrush(Qt::NoBrush);
        QPainterPath mark;
        mark.moveTo(-3.2, 0.2);
        mark.lineTo(-0.9, 2.6);
        mark.lineTo(3.4, -2.6);
        group.drawPath(mark);
        group.end();
        QPainter(this).drawImage(QPoint(0, 0), layer);
    }
};

// Makes a round, outlined button: a radius of 18 is half of the 36 pixel side. The symbol doubles
// as the object name, which refreshFavorite changes along with the star's icon.
QPushButton* actionButton(const QString& symbol, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(symbol);
    button->setFixedSize(36, 36);
    button->setIcon(lists_ui::symbolIcon(symbol, 16, { Qt::white }));
    button->setIconSize(QSize(16, 16));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: 1px solid rgba(128,128,128,77);"
                       " border-radius: 18px; }"));
    return button;
}

} // namespace

// Needs a model whose mentor() is not null, as the details are read without a check. The widgets
// come first and the subscriptions last, because each subscription delivers its current value at
// once and the handlers use the avatar, star and spinner.
MentorRowView::MentorRowView(MentorRowModelRef mentor, bool showCallButton, bool hideDivider,
    std::function<void(MentorRowAction)> onMentorAction, int avatarSize, int avatarPadding, QWidget* parent)
    : QWidget(parent)
    , m_mentor(std::move(mentor))
    , m_onMentorAction(std::move(onMentorAction))
{
    setAttribute(Qt::WA_Hover);
    const auto info = m_mentor->mentor();
    const auto& details = info->details;
    const QString name = details.firstName + QLatin1Char(' ') + details.lastName;

    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->setContentsMargins(6, 10, 6, 0);

    auto* line = new QHBoxLayout;
    line->setSpacing(avatarPadding);
    m_avatar = new lists_ui::CircleAvatar(avatarSize, details.previewUrl, m_mentor->initials(), this);
    line->addWidget(m_avatar);
    if (details.userId) {
        m_seal = new VerifiedSealBadge(m_avatar);
        m_seal->move(-4, avatarSize - 20 + 4);
        m_seal->show();
    }

    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* nameLabel = new QLabel(name, this);
    nameLabel->setObjectName(QStringLiteral("name"));
    nameLabel->setStyleSheet(QStringLiteral("color: white; font-size: 13px; font-weight: 600;"));
    texts->addWidget(nameLabel);
    if (details.jobTitle) {
        auto* job = new QLabel(*details.jobTitle, this);
        job->setObjectName(QStringLiteral("jobTitle"));
        job->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
        texts->addWidget(job);
    }
    line->addLayout(texts);
    line->addStretch(1);

    m_buttons = new QWidget(this);
    auto* buttons = new QHBoxLayout(m_buttons);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(14);
    if (showCallButton) {
        m_callButton = actionButton(QStringLiteral("phone"), m_buttons);
        connect(m_callButton, &QPushButton::clicked, this, [this] { callButtonClicked(); });
        buttons->addWidget(m_callButton);
    }
    if (details.slug && !details.slug->isEmpty()) {
        m_pageButton = actionButton(QStringLiteral("globe"), m_buttons);
        connect(m_pageButton, &QPushButton::clicked, this, [this] {
            // Reads the companion at the moment of the click, so a newer object stored in the
            // model under the same id is the one reported.
            if (m_onMentorAction)
                m_onMentorAction(MentorRowAction::link(m_mentor->mentor()));
        });
        buttons->addWidget(m_pageButton);
    }
    auto* favoriteBox = new QWidget(m_buttons);
    favoriteBox->setFixedSize(36, 36);
    auto* stack = new QStackedLayout(favoriteBox);
    // StackAll keeps the star and the spinner's holder shown in the same 36 by 36 place;
    // refreshFavorite decides which of them can be seen.
    stack->setStackingMode(QStackedLayout::StackAll);
    m_favoriteButton = actionButton(QStringLiteral("star"), favoriteBox);
    connect(m_favoriteButton, &QPushButton::clicked, this, [this] {
        if (m_onMentorAction)
            m_onMentorAction(MentorRowAction::favorite(m_mentor->mentor()));
    });
    m_favoriteSpinner = new SpinnerView(SpinnerView::Appearance::dark, favoriteBox);
    m_favoriteSpinner->setFixedSize(18, 18);
    auto* spinnerHolder = new QWidget(favoriteBox);
    auto* spinnerLayout = new QHBoxLayout(spinnerHolder);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addWidget(m_favoriteSpinner, 0, Qt::AlignCenter);
    // The holder fills the whole box, so it must let the mouse through to the star.
    spinnerHolder->setAttribute(Qt::WA_TransparentForMouseEvents);
    stack->addWidget(m_favoriteButton);
    stack->addWidget(spinnerHolder);
    buttons->addWidget(favoriteBox);
    line->addWidget(m_buttons);
    m_buttons->setVisible(false);
    column->addLayout(line);

    if (!hideDivider) {
        m_divider = lists_ui::addRowDivider(this, column, avatarSize + avatarPadding);
    }

    QPointer<MentorRowView> self(this);
    m_subscriptions.push_back(m_mentor->statusPublisher().subscribe(
        [self](const std::optional<MentorRowModel::Status>& status) {
            // Presence belongs to the companion's owner, so without a user id the avatar never
            // gets a status from here.
            if (self && self->m_mentor->mentor()->details.userId)
                self->m_avatar->setStatus(status);
        },
        platform::Delivery::immediate));
    // Both favourite subscriptions ignore the delivered value and run the same refresh, because
    // the star's look depends on the two flags together.
    m_subscriptions.push_back(m_mentor->isFavoritePublisher().subscribe(
        [self](bool) {
            if (self)
                self->refreshFavorite();
        },
        platform::Delivery::immediate));
    m_subscriptions.push_back(m_mentor->isFavoriteLoadingPublisher().subscribe(
        [self](bool) {
            if (self)
                self->refreshFavorite();
        },
        platform::Delivery::immediate));
}

MentorRowView::~MentorRowView()
{
    if (m_popover)
        m_popover->deleteLater();
}

void MentorRowView::refreshFavorite()
{
    const bool loading = m_mentor->isFavoriteLoading();
    const QString symbol = m_mentor->isFavorite() ? QStringLiteral("star.fill") : QStringLiteral("star");
    m_favoriteButton->setObjectName(symbol);
    m_favoriteButton->setIcon(lists_ui::symbolIcon(symbol, 16, { Qt::white }));
    // While a request is out the star gives way to the spinner and takes no clicks.
    auto* opacity = new QGraphicsOpacityEffect(m_favoriteButton);
    opacity->setOpacity(loading ? 0 : 1);
    // Installing an effect makes Qt delete the one set before, so a new one at each refresh does
    // not pile up. Zero opacity, unlike hiding, leaves the button in its place.
    m_favoriteButton->setGraphicsEffect(opacity);
    m_favoriteButton->setEnabled(!loading);
    m_favoriteSpinner->setVisible(loading);
}

void MentorRowView::setIsHovering(bool hovering)
{
    m_isHovering = hovering;
    m_buttons->setVisible(hovering);
}

void MentorRowView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    setIsHovering(true);
}

void MentorRowView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    // The buttons stay while the call popover is open.
    setIsHovering(m_isCallOptionsPopoverShown);
}

void MentorRowView::callButtonClicked()
{
    const auto info = m_mentor->mentor();
    // No user id means there is no real person to offer, so the companion is called without
    // asking.
    if (!info->details.userId) {
        if (m_onMentorAction)
            m_onMentorAction(MentorRowAction::callMentor(info));
        return;
    }
    // The pointer clears itself when the popover is destroyed, so this allows one popover at a
    // time and a new one afterwards.
    if (m_popover)
        return;
    const QString name = info->details.firstName + QLatin1Char(' ') + info->details.lastName;
    QPointer<MentorRowView> self(this);
    auto* popover = new CallActionsPopover(
        name,
        [self](CallActionsPopover::CallPopoverAction action) {
            if (!self)
                return;
            const auto chosen = self->m_mentor->mentor();
            if (self->m_onMentorAction)
                self->m_onMentorAction(action == CallActionsPopover::CallPopoverAction::callMentor
                        ? MentorRowAction::callMentor(chosen)
                        : MentorRowAction::callRealUser(chosen));
            self->closePopover();
        },
        this);
    popover->setWindowFlags(Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    // A popup also closes on a click outside it, which does not pass through closePopover.
    // Deletion on close then resets the flag here.
    connect(popover, &QObject::destroyed, this, [this] { m_isCallOptionsPopoverShown = false; });
    m_popover = popover;
    m_isCallOptionsPopoverShown = true;
    // The size must be settled before the width is used to centre the popover. With the button's
    // middle at x 518 and a popover 200 wide, its left edge goes to 418, 4 pixels below the
    // button.
    popover->adjustSize();
    const QPoint below = m_callButton->mapToGlobal(QPoint(m_callButton->width() / 2, m_callButton->height()));
    popover->move(below.x() - popover->width() / 2, below.y() + 4);
    popover->show();
}

void MentorRowView::closePopover()
{
    // Cleared right away, since closing destroys the popover only later.
    m_isCallOptionsPopoverShown = false;
    if (m_popover)
        m_popover->close();
}

} // namespace kalvo

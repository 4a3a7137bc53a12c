/*
 * Shows one companion as a round avatar with an optional status badge and a delete button that
 * appears under the pointer, and supplies the animations that move it. setPlacement() stores
 * origins in a y-up space and widgetFrame() turns them into widget coordinates, so a placement has
 * to be set before the bubble is shown or moved. The avatar sits in a content view of its own,
 * which transfer() lends to the container for the flight to or from the centre; meanwhile the
 * frame and hover code leave it alone. When a move ends, isAnimating is cleared before the
 * completion runs.
 */
#include "RadialMenuItem.h"

#include "Animator.h"
#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"
#include "RadialLayout.h"
#include "Spring.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>

namespace kalvo {

namespace {

// The circle starts at the origin, so it fits both uses: as the content view's mask and as the hit
// test in that view's own coordinates.
QPainterPath oval(const QSizeF& size)
{
    QPainterPath path;
    path.addEllipse(QRectF(QPointF(0, 0), size));
    return path;
}

qreal containerHeight(const QWidget* widget)
{
    // The parent's height is what the y flip needs; without a parent the widget's own height
    // stands in.
    return widget->parentWidget() ? widget->parentWidget()->height() : widget->height();
}

} // namespace

RadialMenuItem::DeleteButton::DeleteButton(QWidget* parent)
    : QAbstractButton(parent)
{
    // A click on the button must not take the keyboard focus away from another widget.
    setFocusPolicy(Qt::NoFocus);
}

void RadialMenuItem::DeleteButton::setHovered(bool hovered)
{
    // Hover updates arrive with each mouse move, so an unchanged state returns before any repaint.
    if (m_isHovered == hovered)
        return;
    m_isHovered = hovered;
    updateImage();
}

// Hides QWidget::palette() and gives the symbol's layer colours instead: the cross first, then the
// disc behind it. The disc turns red under the pointer, but stays white on a disabled button.
QList<QColor> RadialMenuItem::DeleteButton::palette() const
{
    const QColor cross(0, 0, 0, int(0.6 * 255));
    if (m_isHovered && isEnabled())
        return { cross, QColor(255, 0, 0, int(0.8 * 255)) };
    return { cross, QColor(255, 255, 255, int(0.75 * 255)) };
}

void RadialMenuItem::DeleteButton::updateImage()
{
    // The button is as large as its symbol.
    const int side = int(std::lround(pointSize));
    // The fixed size also decides the hit area and the centring, so this method has to run after
    // pointSize changes. A point size of 21.6 gives a side of 22.
    setFixedSize(side, side);
    update();
}

void RadialMenuItem::DeleteButton::paintEvent(QPaintEvent*)
{
    const SymbolImage symbol(QStringLiteral("xmark.circle.fill"));
    if (symbol.isNull())
        return;
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    // Rendered in physical pixels and then tagged with the ratio, so it stays sharp at the same
    // logical size: a 20 point button at ratio 1.5 gets a 30 pixel image drawn 20 points wide.
    QImage image = symbol.render(int(std::ceil(width() * ratio)), palette());
    image.setDevicePixelRatio(ratio);
    painter.drawImage(QPointF(0, 0), image);
}

RadialMenuItem::RadialMenuItem(
    MentorInfoRef mentor, std::optional<Status> userStatus, qreal contentSize, QWidget* avatarView, QWidget* parent)
    : RBView(parent)
    , m_mentor(std::move(mentor))
    , m_userStatus(userStatus)
    , m_contentSize(contentSize)
    , m_itemSize(contentSize + 16)
    , m_playerView(avatarView)
{
    resize(int(m_itemSize), int(m_itemSize));
    m_contentView = new RBView(this);
    const qreal inset = (m_itemSize - m_contentSize) / 2;
    m_contentView->setGeometry(QRectF(inset, inset, m_contentSize, m_contentSize).toRect());
    setUp();
}

RadialMenuItem::RadialMenuItem(
    QWidget* playerView, MentorInfoRef mentor, std::optional<Status> userStatus, qreal contentSize, QWidget* parent)
    : RBView(parent)
    , m_mentor(std::move(mentor))
    , m_userStatus(userStatus)
    , m_contentSize(contentSize)
    , m_itemSize(contentSize + 16)
    , m_playerView(playerView)
{
    // This bubble starts at the size of the player it takes over, with the avatar filling it.
    // m_itemSize already holds the ring size, which applyFrame() gives it when it arrives.
    resize(playerView->size());
    m_contentView = new RBView(this);
    m_contentView->setGeometry(rect());
    setUp();
}

void RadialMenuItem::setUp()
{
    setMouseTracking(true);
    updateContentMask();
    if (m_playerView) {
        // setParent() hides a widget, hence the show() below. The player goes in before the
        // overlay button, so the button lies on top and receives the clicks.
        m_playerView->setParent(m_contentView);
        m_playerView->setGeometry(m_contentView->rect());
        m_playerView->show();
    }
    // An invisible button over the avatar selects the companion.
    auto* overlay = new QPushButton(m_contentView);
    overlay->setFlat(true);
    overlay->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    overlay->setGeometry(m_contentView->rect());
    overlay->setMouseTracking(true);
    m_overlayButton = overlay;
    QPointer<RadialMenuItem> self(this);
    connect(overlay, &QPushButton::clicked, this, [self] {
        if (self && self->onSelect)
            self->onSelect(self);
    });
    m_deleteButton = new DeleteButton(this);
    // The size must be known before updateImage(), which derives the button's side from it.
    m_deleteButton->pointSize = deleteButtonPointSize(m_itemSize);
    m_deleteButton->updateImage();
    connect(m_deleteButton, &QAbstractButton::clicked, this, [self] {
        if (self && self->onDelete)
            self->onDelete(self);
    });
    m_deleteButton->hide();
    // The pointer over the avatar or the delete button still moves the hover.
    overlay->installEventFilter(this);
    m_deleteButton->installEventFilter(this);
    // Without a known status there is no model and no badge; code that uses either checks for
    // null.
    if (m_userStatus) {
        m_statusBadgeModel = std::make_unique<StatusBadgeModel>(*m_userStatus, StatusBadge::Style::shadow);
        m_statusBadgeContainer = new StatusBadge(*m_statusBadgeModel, this);
        m_statusBadgeContainer->resize(m_statusBadgeContainer->sizeHint());
        m_statusBadgeContainer->stackUnder(m_deleteButton);
    }
    m_deleteButton->raise();
    // A direct call with no event, to place the badge now; the base class is skipped because it
    // has nothing to handle.
    resizeEvent(nullptr);
}

void RadialMenuItem::resizeEvent(QResizeEvent* event)
{
    if (event)
        RBView::resizeEvent(event);
    if (m_statusBadgeContainer) {
        // Trailing edge 8 points in, bottom 8 points up: the lower right of the circle.
        const QSize badge = m_statusBadgeContainer->size();
        // The visible dot is 12 wide and centred in a larger badge, so the badge's own margin is
        // taken off. With a bubble of 80 and a badge of 20 the offset is 4 and the badge lands at
        // 56, which puts the dot at 60 to 72, 8 from the edge.
        const int dotOffset = (badge.width() - 12) / 2;
        m_statusBadgeContainer->move(width() - 8 - 12 - dotOffset, height() - 8 - 12 - dotOffset);
    }
    // isHidden() reads the button's own flag, so this works even while the bubble itself is not on
    // screen.
    if (m_deleteButton && !m_deleteButton->isHidden())
        positionDeleteButton();
}

void RadialMenuItem::updateContentMask()
{
    if (m_contentView)
        m_contentView->setMask(oval(m_contentView->size()));
}

QGraphicsOpacityEffect* RadialMenuItem::opacityEffect()
{
    // Created on first use and then reused by later fades. The widget owns the effect, and full
    // opacity means that installing it changes nothing visible.
    if (!m_opacity) {
        m_opacity = new QGraphicsOpacityEffect(this);
        m_opacity->setOpacity(1);
        setGraphicsEffect(m_opacity);
    }
    return m_opacity;
}

void RadialMenuItem::setPlacement(qreal angleDegrees, const QPointF& center, qreal spacing)
{
    // Only the stored origins change here, so a running animation or a later applyFrame() decides
    // when the bubble moves.
    const RadialPlacement placement = RadialPlacement::make(angleDegrees, center, spacing, m_contentSize, m_itemSize);
    visibleOrigin = placement.visibleOrigin;
    hiddenOrigin = placement.hiddenOrigin;
    expandedOrigin = placement.expandedOrigin;
}

QRect RadialMenuItem::widgetFrame(const QPointF& origin, qreal side) const
{
    const qreal height = containerHeight(this);
    // The origin is the lower left corner in y-up space, while Qt wants the upper left one. In a
    // container 600 high, an origin at y 400 with a side of 80 gives a widget y of 120.
    return QRectF(origin.x(), height - origin.y() - side, side, side).toRect();
}

void RadialMenuItem::applyFrame(bool visible)
{
    setGeometry(widgetFrame(visible ? visibleOrigin : hiddenOrigin, m_itemSize));
    const qreal inset = (m_itemSize - m_contentSize) / 2;
    // During a transfer the content view belongs to the container and has its own animation, so it
    // is not touched then.
    if (m_contentView && m_contentView->parentWidget() == this) {
        m_contentView->setGeometry(QRectF(inset, inset, m_contentSize, m_contentSize).toRect());
        updateContentMask();
        if (m_playerView)
            m_playerView->setGeometry(m_contentView->rect());
        if (m_overlayButton)
            m_overlayButton->setGeometry(m_contentView->rect());
    }
}

// Builds the animation without starting it; the caller hands it to an Animator and tidies up in
// the finish callback.
QAbstractAnimation* RadialMenuItem::visibilityAnimation(bool showing)
{
    auto* group = new QParallelAnimationGroup;
    QVariantAnimation* position = nullptr;
    const QPoint visiblePos = widgetFrame(visibleOrigin, m_itemSize).topLeft();
    const QPoint hiddenPos = widgetFrame(hiddenOrigin, m_itemSize).topLeft();
    auto* opacity = new QPropertyAnimation(opacityEffect(), "opacity");
    if (showing) {
        // The spring (perceived 0.3 s, damping 24) runs for the group's 0.5 s; the fade ends at
        // 0.45 s.
        position = new SpringAnimation(Spring::withPerceptualDuration(0.3, 24), this, "pos");
        position->setDuration(500);
        position->setStartValue(hiddenPos);
        position->setEndValue(visiblePos);
        opacity->setDuration(450);
        opacity->setEasingCurve(QEasingCurve::OutQuad);
        opacity->setStartValue(0.0);
        opacity->setEndValue(1.0);
        group->addAnimation(position);
        group->addAnimation(opacity);
        // The group lasts 0.5 s.
        auto* hold = new QSequentialAnimationGroup;
        hold->addPause(500);
        group->addAnimation(hold);
    } else {
        // A linear 0.3 s move cut off by the group's 0.15 s: halfway.
        position = new QPropertyAnimation(this, "pos");
        position->setDuration(150);
        position->setStartValue(visiblePos);
        // Half the time of a linear move covers half the way: from 100 to 40 the bubble stops at
        // 70, already faded out.
        position->setEndValue((visiblePos + hiddenPos) / 2);
        opacity->setDuration(150);
        opacity->setEasingCurve(QEasingCurve::InQuad);
        opacity->setStartValue(1.0);
        opacity->setEndValue(0.0);
        group->addAnimation(position);
        group->addAnimation(opacity);
    }
    return group;
}

void RadialMenuItem::finishVisibilityAnimation(const std::function<void()>& completion)
{
    isAnimating = false;
    // The bubble may have moved under a resting pointer, which sends no mouse event, so the hover
    // is worked out from the cursor's position.
    updateHover(mapFromGlobal(QCursor::pos()));
    if (completion)
        completion();
}

// Animates the angle and computes the position from it, so the centre stays on the circle;
// animating the position itself would cut straight across. A falling angle moves the bubble
// clockwise.
QAbstractAnimation* RadialMenuItem::arcAnimation(const QPointF& center, qreal radius, qreal fromAngle, qreal toAngle)
{
    auto* animation = new QVariantAnimation;
    animation->setDuration(300);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(fromAngle);
    animation->setEndValue(toAngle);
    QPointer<RadialMenuItem> self(this);
    connect(animation, &QVariantAnimation::valueChanged, this, [self, center, radius](const QVariant& value) {
        if (!self)
            return;
        const QPointF centre = pointOnRing(center, radius, value.toReal());
        const qreal half = self->m_itemSize / 2;
        // widgetFrame() expects a lower left corner, so half the side is taken off the centre in
        // both directions.
        self->move(self->widgetFrame(centre - QPointF(half, half), self->m_itemSize).topLeft());
    });
    return animation;
}

void RadialMenuItem::finishArcMove(const std::function<void()>& completion)
{
    // Puts the bubble exactly on its slot, which is why setPlacement() must already hold the
    // target and not the slot it came from.
    applyFrame(true);
    isAnimating = false;
    updateHover(mapFromGlobal(QCursor::pos()));
    if (completion)
        completion();
}

void RadialMenuItem::transfer(
    bool toCenter, bool animated, QWidget* container, QWidget* playerContainerView, std::function<void()> completion)
{
    // The direct path keeps the content view inside the bubble and calls the completion before
    // returning.
    if (!animated || !container || !m_contentView) {
        applyFrame(true);
        if (completion)
            completion();
        return;
    }
    isAnimating = true;
    const qreal c = m_contentSize;
    const qreal m = (m_itemSize - c) / 2;
    const qreal height = container->height();
    auto frameAt = [height](const QPointF& origin, qreal side) {
        return QRectF(origin.x(), height - origin.y() - side, side, side).toRect();
    };
    // The round avatar leaves the bubble for the container, just below the central avatar.
    m_contentView->setParent(container);
    if (playerContainerView && playerContainerView->parentWidget() == container)
        m_contentView->stackUnder(playerContainerView);
    m_contentView->show();
    hide();
    // Both directions use the avatar's frame, not the bubble's: the margin m is added to the
    // slot's origin. Towards the centre it overshoots to 208, 4 more on each side of the 200 wide
    // avatar, so the middle stays put.
    const QRect from = toCenter ? frameAt(visibleOrigin + QPointF(m, m), c) : frameAt(expandedOrigin, 200);
    const QRect to
        = toCenter ? frameAt(expandedOrigin - QPointF(4, 4), 208) : frameAt(visibleOrigin + QPointF(m, m), c);
    auto* move = new QVariantAnimation;
    move->setDuration(300);
    move->setEasingCurve(QEasingCurve::InOutQuad);
    move->setStartValue(from);
    move->setEndValue(to);
    QPointer<RadialMenuItem> self(this);
    QPointer<RBView> content(m_contentView);
    // Keeps the mask, the player and the click area in step with the moving frame. The flight and
    // the settling that follows share it.
    auto follow = [content, self](const QVariant& value) {
        if (!content || !self)
            return;
        content->setGeometry(value.toRect());
        content->setMask(oval(content->size()));
        if (self->m_playerView)
            self->m_playerView->setGeometry(content->rect());
        if (self->m_overlayButton)
            self->m_overlayButton->setGeometry(content->rect());
    };
    connect(move, &QVariantAnimation::valueChanged, this, follow);
    auto* animator = new Animator(move, animatorClock);
    animator->add(m_contentView, [self, content, toCenter, to, follow, completion](bool) {
        if (!self || !content)
            return;
        if (toCenter) {
            // Settles from 208 to the central avatar's 200 points with a spring.
            auto* settle = new SpringAnimation(Spring::withPerceptualDuration(0.6 * 0.3, 60, 4));
            settle->setDuration(400);
            settle->setStartValue(to);
            settle->setEndValue(to.adjusted(4, 4, -4, -4));
            QObject::connect(settle, &QVariantAnimation::valueChanged, self, follow);
            auto* settler = new Animator(settle, self->animatorClock);
            settler->add(content, [self, content, completion](bool) {
                if (!self)
                    return;
                // The flag is cleared and the completion run before the content view goes, because
                // the completion hands on the player that sits inside that view.
                self->isAnimating = false;
                if (completion)
                    completion();
                // The companion window has taken the player over by now.
                if (content)
                    content->deleteLater();
            });
        } else {
            // Back in the bubble the view is hidden and on top, so it is shown and then stacked
            // below the badge and the delete button, which it would otherwise cover.
            content->setParent(self);
            content->show();
            if (self->m_statusBadgeContainer)
                self->m_statusBadgeContainer->stackUnder(self->m_deleteButton);
            content->stackUnder(self->m_statusBadgeContainer ? static_cast<QWidget*>(self->m_statusBadgeContainer)
                                                             : self->m_deleteButton.data());
            // This resizes the content view only once it is a child of the bubble again, so it has
            // to follow the setParent() above.
            self->applyFrame(true);
            self->show();
            self->isAnimating = false;
            self->updateHover(self->mapFromGlobal(QCursor::pos()));
            if (completion)
                completion();
        }
    });
}

void RadialMenuItem::positionDeleteButton()
{
    // Model space is y-up; the bubble's widget centre is the same point.
    const QPointF centre(width() / 2.0, height() / 2.0);
    // The y coordinate is flipped on the way in and again on the way out, so 135 degrees ends at
    // the upper left of the widget.
    const QPointF modelCentre = deleteButtonCenter(QPointF(centre.x(), height() - centre.y()), m_contentSize);
    const QPoint widgetCentre(int(modelCentre.x()), int(height() - modelCentre.y()));
    m_deleteButton->move(widgetCentre - QPoint(m_deleteButton->width() / 2, m_deleteButton->height() / 2));
}

// Takes a point in the bubble's coordinates. The delete button is tested first because it sits on
// the rim and can reach beyond the circle; without that it would vanish as the pointer moved onto
// it.
void RadialMenuItem::updateHover(const QPoint& point)
{
    if (!m_deleteButton)
        return;
    if (!m_deleteButton->isHidden()) {
        const bool inside = m_deleteButton->geometry().contains(point);
        m_deleteButton->setHovered(inside);
        if (inside) {
            positionDeleteButton();
            return;
        }
    }
    // While the avatar is away in the container there is nothing here to hover over.
    if (!m_contentView || m_contentView->parentWidget() != this) {
        m_deleteButton->hide();
        return;
    }
    const QPoint inContent = point - m_contentView->pos();
    // The circle counts, not its square: with an avatar of 64, the point (5, 5) is about 38 from
    // the centre and so outside the radius of 32.
    const bool overAvatar = oval(m_contentView->size()).contains(inContent);
    m_deleteButton->setVisible(overAvatar);
    if (overAvatar)
        positionDeleteButton();
}

void RadialMenuItem::loadAvatar()
{
    auto* player = qobject_cast<AvatarPlayerView*>(m_playerView.data());
    // The avatar may be another kind of widget or missing, and then it is left as it is.
    if (!player)
        return;
    if (m_mentor && m_mentor->cache && m_mentor->cache->isValid()) {
        player->cropsFrames = true;
        player->updateCropRect();
        // A cache that cannot play leaves the bubble as it is.
        (void)player->play(m_mentor->cache);
    } else {
        player->showAppIconPlaceholder();
    }
}

void RadialMenuItem::playIfNoCache(const std::shared_ptr<AvatarCache>& cache)
{
    auto* player = qobject_cast<AvatarPlayerView*>(m_playerView.data());
    // Preview and progress events can arrive repeatedly; a player that already has a cache is not
    // restarted.
    if (!player || !cache || player->cache())
        return;
    player->cropsFrames = true;
    player->updateCropRect();
    (void)player->play(cache);
}

void RadialMenuItem::downloadStateChanged(
    const MentorDownloadManager::DownloadState& state, const MentorInfoRef& mentor)
{
    // The listener passes on events for any companion, so those for another id are dropped here.
    if (!mentor || !m_mentor || mentor->id() != m_mentor->id())
        return;
    using Stage = MentorDownloadManager::DownloadState::Stage;
    switch (state.stage) {
    case Stage::mentorCachePreparationPreviewReady:
    case Stage::mentorCachePreparationProgress:
        playIfNoCache(state.cache);
        break;
    case Stage::mentorProcessingFinished:
        if (mentor->cache && mentor->cache->isValid()) {
            // The finished companion replaces the stored one, so a later selection hands on the
            // object that carries the cache. loadAvatar() then plays it in place of a preview.
            m_mentor = mentor;
            loadAvatar();
        }
        break;
    default:
        break;
    }
}

bool RadialMenuItem::eventFilter(QObject* watched, QEvent* event)
{
    // The event's position is relative to the child widget, so the cursor is mapped to the bubble
    // instead.
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter || event->type() == QEvent::HoverMove)
        updateHover(mapFromGlobal(QCursor::pos()));
    return RBView::eventFilter(watched, event);
}

void RadialMenuItem::mouseMoveEvent(QMouseEvent* event)
{
    RBView::mouseMoveEvent(event);
    updateHover(event->position().toPoint());
}

void RadialMenuItem::leaveEvent(QEvent* event)
{
    RBView::leaveEvent(event);
    // A point far outside both the avatar and the button clears the button's red state and hides
    // it.
    updateHover(QPoint(-1000, -1000));
}

} // namespace kalvo

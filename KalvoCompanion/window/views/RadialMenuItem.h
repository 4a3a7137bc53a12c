#pragma once

#include "KalvoCompanion/catalog/MentorDownloadManager.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/shell/kit/RBView.h"
#include "StatusBadge.h"

#include <QAbstractButton>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QAbstractAnimation;
class QGraphicsOpacityEffect;

namespace kalvo {

class AnimatorClock;

// One bubble of the radial companion menu: the companion's avatar in a circle, a presence
// badge at its lower right and a delete button on the rim while the pointer is over it.
// Placement points are in the container's model space (y-up); frames are converted on use.
class RadialMenuItem : public RBView {
    Q_OBJECT
public:
    using Status = signalling::UserStatus;

    class DeleteButton : public QAbstractButton {
    public:
        explicit DeleteButton(QWidget* parent = nullptr);
        qreal pointSize = 21;
        bool isHovered() const { return m_isHovered; }
        void setHovered(bool hovered);
        // Black cross at 60% on a white disc at 75%, the disc red at 80% while hovered.
        QList<QColor> palette() const;
        void updateImage();

    protected:
        void paintEvent(QPaintEvent* event) override;

    private:
        bool m_isHovered = false;
    };

    // A new bubble; `avatarView` (the avatar or its placeholder) is taken over.
    RadialMenuItem(MentorInfoRef mentor, std::optional<Status> userStatus, qreal contentSize, QWidget* avatarView,
        QWidget* parent = nullptr);
    // A bubble that takes over the central player: starts at the player's size.
    RadialMenuItem(QWidget* playerView, MentorInfoRef mentor, std::optional<Status> userStatus, qreal contentSize,
        QWidget* parent = nullptr);

    const MentorInfoRef& mentor() const { return m_mentor; }
    void setMentor(MentorInfoRef mentor) { m_mentor = std::move(mentor); }
    qreal contentSize() const { return m_contentSize; }
    qreal itemSize() const { return m_itemSize; }
    RBView* contentView() const { return m_contentView; }
    QWidget* playerView() const { return m_playerView; }
    DeleteButton* deleteButton() const { return m_deleteButton; }
    StatusBadgeModel* statusBadgeModel() const { return m_statusBadgeModel.get(); }
    StatusBadge* statusBadgeContainer() const { return m_statusBadgeContainer; }

    std::function<void(RadialMenuItem*)> onSelect;
    std::function<void(RadialMenuItem*)> onDelete;
    bool isAnimating = false;
    // Runs the bubble's flight to and from the centre (not owned); Qt's animation timer when null.
    AnimatorClock* animatorClock = nullptr;
    QPointF visibleOrigin;
    QPointF hiddenOrigin;
    QPointF expandedOrigin;

    void setPlacement(qreal angleDegrees, const QPointF& center, qreal spacing);
    void applyFrame(bool visible);
    // The bubble's frame in its container's widget coordinates for a model-space origin.
    QRect widgetFrame(const QPointF& origin, qreal side) const;

    // Appearance (from the hidden point) or disappearance (to it) with a fade.
    QAbstractAnimation* visibilityAnimation(bool showing);
    void finishVisibilityAnimation(const std::function<void()>& completion);
    // Moves the bubble's centre along its ring from one angle to another.
    QAbstractAnimation* arcAnimation(const QPointF& center, qreal radius, qreal fromAngle, qreal toAngle);
    void finishArcMove(const std::function<void()>& completion);
    // Flies the round avatar into the centre (growing to the central avatar) or out of it.
    void transfer(bool toCenter, bool animated, QWidget* container, QWidget* playerContainerView,
        std::function<void()> completion);

    // The delete button follows the pointer (a point in the bubble's coordinates).
    void updateHover(const QPoint& point);

    // Plays the companion's avatar cache when it is valid, else shows the placeholder (only
    // when the avatar view is a player).
    void loadAvatar();
    // The download queue's events: a companion still being prepared starts to play as soon as
    // its first frames exist; its record is replaced when it is ready. Other companions' events
    // are ignored.
    void downloadStateChanged(const MentorDownloadManager::DownloadState& state, const MentorInfoRef& mentor);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUp();
    void playIfNoCache(const std::shared_ptr<AvatarCache>& cache);
    void positionDeleteButton();
    void updateContentMask();
    QGraphicsOpacityEffect* opacityEffect();

    MentorInfoRef m_mentor;
    std::optional<Status> m_userStatus;
    qreal m_contentSize;
    qreal m_itemSize;
    QPointer<RBView> m_contentView;
    QPointer<QWidget> m_playerView;
    QPointer<QAbstractButton> m_overlayButton;
    QPointer<DeleteButton> m_deleteButton;
    std::unique_ptr<StatusBadgeModel> m_statusBadgeModel;
    QPointer<StatusBadge> m_statusBadgeContainer;
    QPointer<QGraphicsOpacityEffect> m_opacity;
};

} // namespace kalvo

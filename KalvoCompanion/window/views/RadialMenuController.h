#pragma once

#include "AnimatorClock.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "RadialLayout.h"
#include "RadialMenuItem.h"
#include "platform/core/Published.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <vector>

namespace kalvo {

// What the menu needs of the companion window's controller.
class RadialMenuControllerDelegate {
public:
    virtual ~RadialMenuControllerDelegate() = default;
    // The container of the bubbles (the companion content view) and its central avatar.
    virtual QWidget* radialMenuContainer() = 0;
    virtual QWidget* playerContainerView() = 0;
    virtual bool isHoveringOverRelevantView() = 0;
    virtual MentorViewController::Activity activity() = 0;
    virtual void showMentor(const MentorInfoRef& mentor, bool animated, QWidget* playerView) = 0;
    // Prepares the switch and answers a bubble for the companion now in the centre (taking
    // over the central player), or none.
    virtual RadialMenuItem* makeRadialMenuItemForCurrentMentor(RadialMenuItem* selecting) = 0;
};

// The shared services the menu reads and changes.
struct RadialMenuServices {
    using StatusMap = std::map<QString, signalling::UserStatus>;
    std::function<MentorInfoList()> cachedMentors;
    // False when the companion could not be removed.
    std::function<bool(const MentorInfoRef&)> removeCachedMentor;
    std::function<void(const MentorInfoRef&)> cancelDownload;
    // The avatar (or its placeholder) shown in a bubble.
    std::function<QWidget*(const MentorInfoRef&)> makeAvatarView;
    platform::Published<StatusMap>* remoteStatuses = nullptr;
    // Records the chosen companion as the current one.
    std::function<void(const MentorInfoRef&)> setCurrentMentor;
    // The download queue's events reach the listener (held weakly) from now on.
    std::function<void(const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>&)> addDownloadListener;
    // Runs the menu's and the bubbles' animations (not owned); Qt's animation timer when null.
    AnimatorClock* animatorClock = nullptr;
};

// The companion picker around the central avatar: the other companions come out as bubbles on
// a wide arc; a click makes one the shown companion, its delete button removes it.
class RadialMenuController : public QObject {
    Q_OBJECT
public:
    enum class Status { hidden, visible, animating };

    explicit RadialMenuController(RadialMenuServices services, QObject* parent = nullptr);
    ~RadialMenuController() override;

    // Held weakly: the delegate must be a QObject as well.
    void setDelegate(QObject* delegate);
    RadialMenuControllerDelegate* delegate() const;

    MentorInfoRef activeMentor;
    Status status() const { return m_status; }
    const std::vector<QPointer<RadialMenuItem>>& items() const { return m_items; }
    int64_t startingItemIndex() const { return 0; }
    int64_t numberOfItems() const { return m_numberOfItems; }
    RadialLayout layout() const { return RadialLayout::forItems(m_numberOfItems); }

    // The hover square in the container's widget coordinates; empty without a delegate.
    QRectF menuFrame() const;

    void show(bool animated);
    void hide(bool animated);
    void removeAllItems();

    void select(RadialMenuItem* item);
    void deleteCompanion(RadialMenuItem* item);
    void updateStatuses(const RadialMenuServices::StatusMap& statuses);

private:
    void reloadItems();
    void layOut(RadialMenuItem* item, int64_t slot, QWidget* container);
    void itemAnimationDidFinish(bool visible);
    void finishTransition(bool visible);
    void remove(RadialMenuItem* item);
    QPointF centre(QWidget* container) const;
    std::vector<RadialMenuItem*> liveItems() const;

    RadialMenuServices m_services;
    QPointer<QObject> m_delegate;
    Status m_status = Status::hidden;
    std::vector<QPointer<RadialMenuItem>> m_items;
    int64_t m_numberOfItems = 0;
    platform::Subscription m_observableSubscribers;
    std::shared_ptr<MentorDownloadManager::DownloadProgressListener> m_downloadListener;
};

} // namespace kalvo

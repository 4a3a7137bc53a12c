#pragma once

#include "CompanionButtonsController.h"
#include "CompanionNavigation.h"
#include "IslandGeometry.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "platform/core/Published.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

namespace kalvo {

// The global pointer position in model space (y-up screen points), published on every move.
// X11 offers no global motion events to an ordinary client, so the position is sampled.
class EventMonitors : public QObject {
    Q_OBJECT
public:
    static EventMonitors& shared();

    platform::Published<QPointF> mouseLocation { QPointF(0, 0) };
    // Moves the published position (also what the sampler calls).
    void sendMouseLocation(const QPointF& location);

private:
    EventMonitors();
    void sample();
    QTimer m_timer;
    std::optional<QPoint> m_last;
};

// Delays of the island in milliseconds; tests shorten them.
struct DynamicIslandTiming {
    int bootOpenDelayMs = 100;
    int transitionMs = 850;
    int autoCloseMs = 3000;
    int shortcutQuietMs = 1000;
};

// The observable state of the panel under the top edge of the screen: where the notch area is,
// when the island opens and closes, and when the pointer hovers over the notch.
class DynamicIslandViewModel : public QObject {
    Q_OBJECT
public:
    enum class Status { closed, opened };
    enum class OpenReason { hover, boot, unknown };

    static constexpr const char* didStartHoveringNotification = "DynamicIslandDidStartHovering";
    static constexpr const char* didEndHoveringNotification = "DynamicIslandDidEndHovering";

    using Timing = DynamicIslandTiming;

    // `currentMentor` and `isMuteSelected` are the companion store's and the microphone's state
    // at creation.
    DynamicIslandViewModel(std::optional<QRectF> screenFrame, CompanionButtonsController& buttonsController,
        CompanionNavigationController& navigationController, qreal inset, MentorInfoRef currentMentor = nullptr,
        bool isMuteSelected = false, Timing timing = Timing());
    ~DynamicIslandViewModel() override;

    CompanionButtonsController& buttonsController() const { return *m_buttonsController; }
    CompanionNavigationController& navigationController() const { return *m_navigationController; }

    std::optional<QRectF> screen;
    // The companion shown in the panel: follows the store's current companion.
    platform::Published<MentorInfoRef> currentMentor;
    platform::Published<bool> isMuteSelected { false };
    platform::Published<OpenReason> openReason { OpenReason::unknown };
    platform::Published<Status> status { Status::closed };
    platform::Published<qreal> spacing { islandgeometry::cornerSpacing };
    platform::Published<QRectF> deviceNotchRect;
    platform::Published<QRectF> screenRect;
    platform::Published<bool> isHoveringAboveNotch { false };
    platform::Published<bool> isHoveringAboveIsland { false };
    const QSizeF notchOpenedSize = islandgeometry::notchOpenedSize;
    const qreal inset;
    bool inProcess() const { return m_inProcess; }
    // Milliseconds until the pending automatic close; none when none is pending.
    std::optional<int> pendingCloseMs() const;

    QRectF notchOpenedRect() const { return islandgeometry::notchOpenedRect(screenRect()); }

    // Subscribes to the pointer, the status menu and, when given, companion changes (called
    // with each new current companion, not with the present one).
    using CompanionChanges = std::function<platform::Subscription(std::function<void(const MentorInfoRef&)>)>;
    void setUpSubscriptions(CompanionChanges companionChanges = {});
    void cancelSubscriptions();

    void open(OpenReason reason, bool scheduleAutoClose);
    void open(OpenReason reason);
    void close();
    void scheduleClose(int afterMs);
    void closeIfIdle();
    void noteShortcut();

    void mouseDidMove(const QPointF& location);
    void companionDidChange(const MentorInfoRef& mentor);
    void statusMenuDidChange(bool isShown);

private:
    void beginTransition();

    QPointer<CompanionButtonsController> m_buttonsController;
    QPointer<CompanionNavigationController> m_navigationController;
    Timing m_timing;
    std::vector<platform::Subscription> m_cancellables;
    QTimer m_closeNotchTask;
    std::optional<QElapsedTimer> m_lastShortcutTime;
    bool m_inProcess = false;
};

} // namespace kalvo

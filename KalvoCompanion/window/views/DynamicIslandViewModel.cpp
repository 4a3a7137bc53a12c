/*
 * Decides when the island opens and closes, and publishes the result for views to follow. Sampled
 * pointer positions become hover flags; hovering over the notch opens the island, while pointer
 * moves, companion changes, shortcuts and a closing status menu restart one shared countdown that
 * ends in closeIfIdle. Each change of status locks out further ones until its transition time has
 * passed. Pointer and menu events arrive only after setUpSubscriptions.
 */
#include "DynamicIslandViewModel.h"

#include "CompanionButtonsController.h"
#include "CompanionNavigation.h"
#include "platform/core/NotificationCenter.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace kalvo {

// Created on first use and never deleted. The first call has to come after the QGuiApplication
// exists, since the constructor starts sampling only then.
EventMonitors& EventMonitors::shared()
{
    static EventMonitors* monitors = new EventMonitors;
    return *monitors;
}

EventMonitors::EventMonitors()
{
    m_timer.setInterval(30);
    connect(&m_timer, &QTimer::timeout, this, &EventMonitors::sample);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        m_timer.start();
}

void EventMonitors::sendMouseLocation(const QPointF& location)
{
    mouseLocation = location;
}

void EventMonitors::sample()
{
    const QPoint position = QCursor::pos();
    // m_last starts empty, so the first sample is published wherever the pointer is.
    if (m_last == position)
        return;
    m_last = position;
    // Global model space has its origin at the bottom left of the primary screen.
    const QScreen* primary = QGuiApplication::primaryScreen();
    const qreal height = primary ? primary->geometry().height() : 0;
    // Flips y: on a primary screen 1080 high, a pointer at y 10 is published as 1070.
    sendMouseLocation(QPointF(position.x(), height - position.y()));
}

DynamicIslandViewModel::DynamicIslandViewModel(std::optional<QRectF> screenFrame,
    CompanionButtonsController& buttonsController, CompanionNavigationController& navigationController, qreal inset,
    MentorInfoRef currentMentor, bool isMuteSelected, Timing timing)
    : screen(screenFrame)
    , currentMentor(std::move(currentMentor))
    , isMuteSelected(isMuteSelected)
    , inset(inset)
    , m_buttonsController(&buttonsController)
    , m_navigationController(&navigationController)
    , m_timing(timing)
{
    m_closeNotchTask.setSingleShot(true);
    m_closeNotchTask.setTimerType(Qt::PreciseTimer);
    connect(&m_closeNotchTask, &QTimer::timeout, this, &DynamicIslandViewModel::closeIfIdle);
}

DynamicIslandViewModel::~DynamicIslandViewModel()
{
    cancelSubscriptions();
}

void DynamicIslandViewModel::setUpSubscriptions(CompanionChanges companionChanges)
{
    // Clearing first lets a repeated call replace the subscriptions instead of doubling them.
    m_cancellables.clear();
    using platform::Dedupe;
    using platform::Delivery;
    QPointer<DynamicIslandViewModel> self(this);
    if (companionChanges)
        m_cancellables.push_back(companionChanges([self](const MentorInfoRef& mentor) {
            if (self)
                self->companionDidChange(mentor);
        }));
    m_cancellables.push_back(isHoveringAboveNotch.subscribe(
        [](const bool& hovering) {
            platform::NotificationCenter::defaultCenter().post(
                QString::fromLatin1(hovering ? didStartHoveringNotification : didEndHoveringNotification));
        },
        Delivery::immediate, Dedupe::yes));
    // Both streams skip their present value.
    auto skipFirst = std::make_shared<bool>(true);
    m_cancellables.push_back(EventMonitors::shared().mouseLocation.subscribe(
        [self, skipFirst](const QPointF& location) {
            // The flag is shared, so copies of the callback agree on it. Without the skip, the
            // value present at subscription would count as a pointer move.
            if (std::exchange(*skipFirst, false))
                return;
            if (self)
                self->mouseDidMove(location);
        },
        Delivery::immediate));
    auto skipFirstMenu = std::make_shared<bool>(true);
    m_cancellables.push_back(m_buttonsController->isStatusMenuShown.subscribe(
        [self, skipFirstMenu](const bool& shown) {
            if (std::exchange(*skipFirstMenu, false))
                return;
            if (self)
                self->statusMenuDidChange(shown);
        },
        Delivery::immediate));
}

void DynamicIslandViewModel::cancelSubscriptions()
{
    m_cancellables.clear();
}

void DynamicIslandViewModel::open(OpenReason reason, bool scheduleAutoClose)
{
    const int delay = reason == OpenReason::boot ? m_timing.bootOpenDelayMs : 0;
    // Even a delay of 0 goes through the event loop, so status is unchanged when this call
    // returns. The countdown below starts now, not at the opening: by default a boot opens at 100
    // ms and the close is tried at 3000 ms.
    QTimer::singleShot(delay, this, [this, reason] { open(reason); });
    if (scheduleAutoClose)
        scheduleClose(m_timing.autoCloseMs);
}

void DynamicIslandViewModel::open(OpenReason reason)
{
    // A request made during a transition is dropped, not queued.
    if (status() == Status::opened || m_inProcess)
        return;
    // The lock and the reason are set before status, so observers of status already see both.
    beginTransition();
    openReason = reason;
    status = Status::opened;
}

void DynamicIslandViewModel::close()
{
    if (status() != Status::opened || m_inProcess)
        return;
    beginTransition();
    openReason = OpenReason::unknown;
    status = Status::closed;
    if (m_buttonsController)
        if (MentorButtonsHandler* handler = m_buttonsController->delegate())
            handler->closeAttachmentsPopover();
}

void DynamicIslandViewModel::beginTransition()
{
    m_inProcess = true;
    QTimer::singleShot(m_timing.transitionMs, this, [this] { m_inProcess = false; });
}

void DynamicIslandViewModel::scheduleClose(int afterMs)
{
    // Only the newest scheduled close can fire.
    m_closeNotchTask.start(afterMs);
}

std::optional<int> DynamicIslandViewModel::pendingCloseMs() const
{
    if (!m_closeNotchTask.isActive())
        return std::nullopt;
    return m_closeNotchTask.remainingTime();
}

void DynamicIslandViewModel::closeIfIdle()
{
    // Declining does not restart the timer. The next chance to close comes from a later pointer
    // move, menu close, companion change or shortcut.
    if (m_buttonsController && !m_buttonsController->isStatusMenuShown() && !isHoveringAboveIsland())
        close();
}

void DynamicIslandViewModel::noteShortcut()
{
    m_lastShortcutTime.emplace();
    m_lastShortcutTime->start();
    scheduleClose(m_timing.autoCloseMs);
}

void DynamicIslandViewModel::mouseDidMove(const QPointF& location)
{
    isHoveringAboveNotch = islandgeometry::inset(deviceNotchRect(), inset).contains(location);
    isHoveringAboveIsland = islandgeometry::inset(notchOpenedRect(), inset).contains(location);
    if (status() == Status::closed && isHoveringAboveNotch())
        open(OpenReason::hover);
    // Also restarts while the pointer is over the open island but outside the notch; closeIfIdle
    // then checks the island area when the time is up.
    if (status() == Status::opened && !isHoveringAboveNotch())
        scheduleClose(m_timing.autoCloseMs);
}

void DynamicIslandViewModel::companionDidChange(const MentorInfoRef& mentor)
{
    currentMentor = mentor;
    // Right after a shortcut the mentor still changes but the countdown stays. With the defaults,
    // a shortcut at 0 plans a close at 3000 ms; a change at 400 leaves that, one at 1200 moves it
    // to 4200.
    if (m_lastShortcutTime && m_lastShortcutTime->elapsed() < m_timing.shortcutQuietMs)
        return;
    scheduleClose(m_timing.autoCloseMs);
}

void DynamicIslandViewModel::statusMenuDidChange(bool isShown)
{
    if (!isShown)
        scheduleClose(m_timing.autoCloseMs);
}

} // namespace kalvo

/*
 * Connects the controller to its environment: current companion, signalling and call state,
 * presence, display modes, hot keys and mouse gestures. viewDidLoad runs once and sets up the
 * subscriptions before it selects an external mentor, creates the call wiring and schedules the
 * online announcement. Source values reach their handlers through follow, which keeps the
 * subscription in m_observableSubscribers and drops values once the controller is gone. Mouse
 * events arrive through eventFilter, which turns them into gesture phases that move the window or
 * toggle its mode.
 */
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "LiveMentorViewController.h"
#include "MentorWindow.h"
#include "platform/core/NotificationCenter.h"

#include <QMouseEvent>
#include <QTimer>

namespace kalvo {

namespace {

using UserStatus = WebRTCSocketClient::User::Status;
using MediaState = WebRTCManager::MediaStatus::State;

// Formats the map for the log as a bracketed list of quoted ids with their labels; an empty map
// gives []. The two-argument form of arg replaces both markers in one pass, so an id that itself
// contains %2 stays intact.
QString statusMapText(const WebRTCSocketClient::StatusMap& statuses)
{
    QStringList entries;
    for (const auto& [id, status] : statuses)
        entries << QStringLiteral("\"%1\": %2").arg(id, presenceLabel(status));
    return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
}

const char* mediaStateName(MediaState state)
{
    // There is no default case, so a compiler can warn when an enumerator is added without a name.
    // The return after the switch covers values outside the enumeration.
    switch (state) {
    case MediaState::unknown:
        return "unknown";
    case MediaState::on:
        return "on";
    case MediaState::off:
        return "off";
    }
    return "unknown";
}

// A failure (not connected yet) is silent: the next status change announces the user.
QCoro::Task<> announceOnline(WebRTCManager* manager)
{
    try {
        auto sending = manager->sendStatusUpdate(WebRTCSocketClient::User::Status::online);
        co_await std::move(sending);
    } catch (...) {
    }
}

} // namespace

// Handler may be a member function of the controller or a callable that takes the controller
// first; std::invoke accepts both forms. A source that is not set is skipped, so its handler
// simply never runs. The alive token is captured beside this because a value may still be
// delivered while the controller is going away.
template <class T, class Handler>
void LiveMentorViewController::follow(const MentorWindowSource<T>& source, Handler handler)
{
    if (!source)
        return;
    auto alive = m_alive.token();
    m_observableSubscribers.push_back(source([this, alive, handler](const T& value) {
        if (!alive.expired())
            std::invoke(handler, this, value);
    }));
}

void LiveMentorViewController::viewDidLoad()
{
    // A second call would install every subscription twice and run each handler twice per change,
    // so the flag is set before any other work.
    if (m_isLoaded)
        return;
    m_isLoaded = true;
    m_environment->startPresence();
    if (m_view)
        m_view->installEventFilter(this);
    // Binding comes before the selection below, so the subscription to the current mentor is
    // already in place when that selection changes it.
    bindPublishers();
    if (m_environment->hasExternalMentors())
        m_environment->selectFirstExternalMentor();
    // The wiring exists only when there is a call manager, and only after binding. Handlers that
    // use m_callWiring must therefore accept null, also for values delivered while bindPublishers
    // runs.
    if (WebRTCManager* manager = m_environment->rtcManager())
        m_callWiring = std::make_unique<CallWindowWiring>(*manager, *this);
    announcePresenceAfterLoad();
}

void LiveMentorViewController::bindPublishers()
{
    const MentorWindowSources sources = m_environment->sources();
    using C = LiveMentorViewController;
    follow(sources.currentMentor, &C::handleCurrentMentorChange);
    auto alive = m_alive.token();
    m_observableSubscribers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(MentorAPIManager::didHandleDeeplinkNotification),
        [this, alive](const platform::Notification&) {
            if (!alive.expired())
                handleDeeplinkNotification();
        }));
    // Without a call manager none of these sources exist, and the window works with the companion,
    // presence and display subscriptions alone.
    if (WebRTCManager* manager = m_environment->rtcManager()) {
        follow(MentorWindowSource<WebRTCSocketClient::Status>(followSource(manager->socketStatus)),
            &C::handleSignallingStatusChange);
        follow(MentorWindowSource<WebRTCManager::State>(followSource(manager->state)),
            [](C* controller, WebRTCManager::State state) {
                // The cast carries the number over unchanged, so both enumerations must number
                // their states alike. handleCallStateChange also uses that number as an index into
                // its table of names.
                controller->handleCallStateChange(static_cast<CallState>(state));
                controller->updateCameraSelection();
            });
        follow(MentorWindowSource<bool>(followSource(manager->isLocalVideoEnabled)), &C::handleLocalVideoChange);
        follow(
            MentorWindowSource<MediaState>(followSource(manager->remoteVideoState)), &C::handleRemoteVideoStateChange);
        follow(
            MentorWindowSource<MediaState>(followSource(manager->remoteAudioState)), &C::handleRemoteAudioStateChange);
        follow(MentorWindowSource<WebRTCSocketClient::StatusMap>(followSource(manager->remoteUsersStatuses)),
            &C::forwardRemoteStatuses);
    }
    follow(sources.isIdleModeActive, &C::idleModeDidChange);
    follow(sources.ownStatus, &C::handleOwnStatusChange);
    follow(sources.remoteStatuses, &C::handleRemoteStatusesChange);
    follow(sources.isVeyraModeActive, &C::veyraModeDidChange);
    follow(sources.isViewMode3DEnabled, &C::viewMode3DDidChange);
    follow(sources.depthEffectLevel, &C::handleDepthEffectLevelChange);
    // The display mode belongs to the content view, so it is followed only if that view exists at
    // the time of binding.
    if (contentView())
        follow(MentorWindowSource<WindowMode>(followSource(contentView()->windowDisplayMode)),
            &C::updateProgressIndicatorMode);
}

// Waits one second after loading before it announces the user. The manager is looked up when the
// timer fires, not captured now, so the one in use at that moment is asked.
void LiveMentorViewController::announcePresenceAfterLoad()
{
    auto alive = m_alive.token();
    QTimer::singleShot(1000, this, [this, alive] {
        if (alive.expired())
            return;
        if (WebRTCManager* manager = m_environment->rtcManager())
            announceOnline(manager);
    });
}

void LiveMentorViewController::handleCurrentMentorChange(const MentorInfoRef& companion)
{
    if (!companion)
        return;
    // The first companion appears without a slide, because there is nothing to slide away; later
    // ones may be animated.
    showMentor(companion, mentor() != nullptr, nullptr);
}

void LiveMentorViewController::handleDeeplinkNotification()
{
    if (m_environment->hasExternalMentors())
        m_environment->selectFirstExternalMentor();
}

void LiveMentorViewController::handleSignallingStatusChange(WebRTCSocketClient::Status status)
{
    updateCameraSelection();
    const bool connected = status == WebRTCSocketClient::Status::connected;
    // Any status other than connected, including the steps on the way to a connection, counts as
    // offline.
    m_environment->setOwnStatus(connected ? PresenceStatus::online : PresenceStatus::offline);
    if (connected)
        m_environment->subscribeToFavoriteStatuses();
}

void LiveMentorViewController::handleLocalVideoChange(bool isLocalVideoEnabled)
{
    if (m_environment->hasCallOutputView()) {
        const bool external = contentView() && contentView()->windowDisplayMode() == WindowMode::external;
        // The local picture shows only while local video is on and the window is not in external
        // mode. With video on in external mode the expression is !(true && false), so the picture
        // is hidden. Without a content view the window counts as not external.
        m_environment->setLocalVideoHidden(!(isLocalVideoEnabled && !external));
    }
    updateCameraSelection();
}

void LiveMentorViewController::handleRemoteVideoStateChange(MediaState state)
{
    if (m_callWiring)
        m_callWiring->remoteVideoStateDidChange(state);
    m_logger.logDebug(QStringLiteral("Remote RTC video state: %1.").arg(QLatin1String(mediaStateName(state))));
}

void LiveMentorViewController::handleRemoteAudioStateChange(MediaState state)
{
    if (m_environment->hasCallOutputView()) {
        const WindowMode mode = contentView() ? contentView()->windowDisplayMode() : WindowMode::compact;
        // The icon marks anything that is not on, so a state still unknown is shown as disabled
        // too. The layout falls back to compact when there is no content view.
        m_environment->setRemoteAudioDisabledIcon(state != MediaState::on, mode);
    }
    m_logger.logDebug(QStringLiteral("Remote RTC audio state: %1.").arg(QLatin1String(mediaStateName(state))));
}

void LiveMentorViewController::forwardRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses)
{
    m_environment->updateRemoteStatuses(statuses);
}

void LiveMentorViewController::handleOwnStatusChange(UserStatus status)
{
    m_logger.logDebug(QStringLiteral("#### updated user status:\n%1\n").arg(presenceLabel(status)));
}

void LiveMentorViewController::handleRemoteStatusesChange(const WebRTCSocketClient::StatusMap& statuses)
{
    m_logger.logDebug(QStringLiteral("#### updated remote statuses:\n%1\n").arg(statusMapText(statuses)));
    // The panel depends on the active user's presence as well, so it is refreshed for the same
    // user when the statuses change.
    updatePanelModes(m_activeUser);
}

void LiveMentorViewController::veyraModeDidChange(bool isActive)
{
    // Both mode handlers store their flag first, because updateAvatarRenderingMode decides from
    // the stored pair and not from the value that just changed.
    m_isVeyraModeActive = isActive;
    updateAvatarRenderingMode();
}

void LiveMentorViewController::viewMode3DDidChange(bool isEnabled)
{
    m_isViewMode3DEnabled = isEnabled;
    updateAvatarRenderingMode();
}

void LiveMentorViewController::updateCameraSelection()
{
    const WebRTCManager* manager = m_environment->rtcManager();
    if (!manager)
        return;
    const WebRTCManager::State state = manager->state.value();
    // The button counts as selected when the camera is off, hence the negation. Outside a call,
    // and outside the negotiating and connected states, the button keeps its last value.
    if (isCallActivity(m_activity) || state == WebRTCManager::State::negotiating
        || state == WebRTCManager::State::connected)
        m_buttonsController->isCameraSelected = !manager->isLocalVideoEnabled.value();
}

// Hot keys.

Qt::KeyboardModifiers LiveMentorViewController::GlobalShortcut::qtModifiers() const
{
    // The stored modifiers are a bit set, so several can apply at once: option | command gives Alt
    // and Meta together.
    Qt::KeyboardModifiers result;
    if (modifiers & control)
        result |= Qt::ControlModifier;
    if (modifiers & option)
        result |= Qt::AltModifier;
    if (modifiers & command)
        result |= Qt::MetaModifier;
    return result;
}

const std::vector<LiveMentorViewController::GlobalShortcut>& LiveMentorViewController::globalShortcuts()
{
    using C = LiveMentorViewController;
    // The table is built on first use and shared by all controllers, which is why the actions take
    // the controller as a parameter instead of capturing one.
    static const std::vector<GlobalShortcut> table = [] {
        std::vector<GlobalShortcut> shortcuts {
            { "toggleMicrophoneMute", 49, control | option | command, Qt::Key_Space,
                [](C& controller) { controller.toggleMicrophoneMute(); } },
            { "showNextCompanion", 124, option | command, Qt::Key_Right,
                [](C& controller) { controller.showNextCompanion(); } },
            { "showPreviousCompanion", 123, option | command, Qt::Key_Left,
                [](C& controller) { controller.showPreviousCompanion(); } },
        };
        // The digit keys' codes do not follow their order on the ANSI keyboard.
        static const int digitKeyCodes[] = { 18, 19, 20, 21, 23, 22, 26, 28, 25 };
        static const char* const digitNames[] = { "selectMentor0", "selectMentor1", "selectMentor2", "selectMentor3",
            "selectMentor4", "selectMentor5", "selectMentor6", "selectMentor7", "selectMentor8" };
        // The index counts from 0 while the keys count from 1: index 4 pairs Qt::Key_5 with code
        // 23 and selects the fifth cached mentor. The names, the codes and this bound must keep
        // the same length.
        for (int index = 0; index < 9; ++index)
            shortcuts.push_back({ digitNames[index], digitKeyCodes[index], option | command, Qt::Key(Qt::Key_1 + index),
                [index](C& controller) { controller.selectMentor(index); } });
        shortcuts.push_back({ "toggleRemoteAudioAvatarMode", 8, control | option | command, Qt::Key_C,
            [](C& controller) { controller.toggleRemoteAudioAvatarMode(); } });
        return shortcuts;
    }();
    return table;
}

bool LiveMentorViewController::performShortcut(int keyCode, int modifiers)
{
    for (const auto& shortcut : globalShortcuts()) {
        // Modifiers must match exactly, so an extra one held down means no match. True says that a
        // shortcut was found, not that its action had an effect; selectMentor, for instance, may
        // decline.
        if (shortcut.keyCode == keyCode && shortcut.modifiers == modifiers) {
            shortcut.action(*this);
            return true;
        }
    }
    return false;
}

// Gestures.

void LiveMentorViewController::handlePanGesture(GesturePhase phase, const QPointF& locationInWindow)
{
    QWidget* window = m_view ? m_view->window() : nullptr;
    // In external mode the window is not dragged, and its position is not stored at the end of a
    // gesture either.
    if (!window || (contentView() && contentView()->windowDisplayMode() == WindowMode::external))
        return;
    switch (phase) {
    case GesturePhase::began:
        m_initialMouseLocation = locationInWindow;
        break;
    case GesturePhase::changed:
        if (m_initialMouseLocation) {
            // The pressed point is the fixed reference, and each move brings it back under the
            // pointer. Pressed at (10, 10) and now at (15, 12), the window moves by (5, 2), which
            // puts the pointer at (10, 10) within it again. Updating the reference on every step
            // would make the window lag behind.
            const QPointF delta = locationInWindow - *m_initialMouseLocation;
            window->move(window->pos() + delta.toPoint());
            window->update();
        }
        break;
    case GesturePhase::ended:
    case GesturePhase::cancelled:
        // Only a MentorWindow has its place remembered; the view may also sit in another kind of
        // window.
        if (dynamic_cast<MentorWindow*>(window))
            m_environment->storeWindowPosition(window->pos());
        break;
    }
}

void LiveMentorViewController::handleDoubleClickGesture()
{
    m_environment->toggleWindowMode();
}

bool LiveMentorViewController::gestureRecognizerShouldBegin(const QPoint& locationInView) const
{
    // Presses on interactive parts of the panel belong to the controls there and must not start a
    // drag or a mode toggle.
    return !m_environment->isPanelInteractive(locationInView);
}

bool LiveMentorViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_view.data())
        return MentorViewController::eventFilter(watched, event);
    auto* mouse = dynamic_cast<QMouseEvent*>(event);
    // Paint, resize and other events of the view pass through untouched.
    if (!mouse)
        return false;
    const QPointF inWindow = m_view->mapTo(m_view->window(), mouse->position().toPoint());
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (mouse->button() == Qt::LeftButton && gestureRecognizerShouldBegin(mouse->position().toPoint())) {
            m_isPanning = true;
            handlePanGesture(GesturePhase::began, inWindow);
        }
        break;
    case QEvent::MouseMove:
        // The window moves under the pointer: measure in screen coordinates minus the window's
        // origin, which is where the pointer is in the window before this move.
        if (m_isPanning && (mouse->buttons() & Qt::LeftButton))
            handlePanGesture(GesturePhase::changed, mouse->globalPosition() - QPointF(m_view->window()->pos()));
        break;
    case QEvent::MouseButtonRelease:
        // Qt sends a release after a double click too. No pan was begun for that one, so the flag
        // keeps it from ending a gesture twice.
        if (m_isPanning && mouse->button() == Qt::LeftButton) {
            m_isPanning = false;
            handlePanGesture(GesturePhase::ended, inWindow);
        }
        break;
    case QEvent::MouseButtonDblClick:
        if (mouse->button() == Qt::LeftButton && gestureRecognizerShouldBegin(mouse->position().toPoint()))
            handleDoubleClickGesture();
        break;
    default:
        break;
    }
    // The event is observed and not consumed, so the view still handles it normally.
    return false;
}

} // namespace kalvo

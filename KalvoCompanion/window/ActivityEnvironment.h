#pragma once

#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/lists/CompanionMenuView.h"
#include "PresenceStatus.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace kalvo {

// A published value to follow: subscribing delivers the current value, then every change.
template <class T> using MentorWindowSource = std::function<platform::Subscription(std::function<void(const T&)>)>;

// Follows anything with a Published-like subscribe (Published, SettingsProperty).
template <class Publisher> auto followSource(Publisher& publisher)
{
    return [&publisher](auto callback) { return publisher.subscribe(std::move(callback)); };
}

// The published state of the shared services that the companion window follows. A source left
// empty is not followed.
struct MentorWindowSources {
    MentorWindowSource<MentorInfoRef> currentMentor;
    MentorWindowSource<bool> isIdleModeActive;
    MentorWindowSource<WebRTCSocketClient::User::Status> ownStatus;
    MentorWindowSource<WebRTCSocketClient::StatusMap> remoteStatuses;
    MentorWindowSource<bool> isVeyraModeActive;
    MentorWindowSource<bool> isViewMode3DEnabled;
    MentorWindowSource<double> depthEffectLevel;
};

// What the companion window's activity needs of the program: sleep prevention and idle mode
// follow it, the radial menu and the window make way for a session, analytics record sessions
// and calls, the panel shows the person's presence and its status menu. Main thread.
class ActivityEnvironment {
public:
    virtual ~ActivityEnvironment() = default;

    virtual void enableSleepPrevention(const QString& reason) = 0;
    virtual void disableSleepPrevention() = 0;

    virtual void startIdleObserver() = 0;
    virtual void stopIdleObserver() = 0;
    virtual void stopIdleTimer(bool deactivatingIdleMode) = 0;
    virtual void restartIdleTimer() = 0;
    virtual void setIdleModeActive(bool active) = 0;

    virtual bool isHoveringOverRelevantView() const = 0;
    virtual void showRadialMenu() = 0;
    virtual void hideRadialMenu() = 0;
    virtual void deminiaturizeWindow() = 0;

    // An analytics event by its name, with the companion's properties and a duration when given.
    virtual void recordEvent(const QString& name, const MentorInfoRef& companion, std::optional<qint64> durationSeconds)
        = 0;
    virtual QDateTime now() const = 0;

    // The presence of a companion's owner by user id ("Unknown" for none).
    virtual std::optional<PresenceStatus> remoteStatus(const QString& userId) const = 0;

    // What the window follows.
    virtual MentorWindowSources sources() = 0;

    // The status and profile menu: the window manager's state it shows, and its rows that reach
    // the window manager and the application's delegate.
    virtual CompanionMenuViewModel::Dependencies companionMenuState() = 0;
    virtual CompanionMenuActions companionMenuActions() = 0;
};

} // namespace kalvo

#pragma once

#include "CompanionsEnvironment.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/lists/MentorRowAction.h"
#include "LiveMentorContentView.h"
#include "MentorLiveSession.h"
#include "platform/core/Async.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// The companion on show in the window: putting it on screen (sliding it in from the side it
// comes from), switching between the cached companions, a companion row's action (its voice
// session, or a call to its owner), the companion handed over by a deep link, the avatar's flat
// or depth rendering, and the central avatar handed to the radial menu. Main thread.
class CompanionsController : public QObject {
public:
    using StopReason = MentorStopReason;
    using AnimationDirection = MentorViewController::AnimationDirection;

    // What it needs of the window: its voice session, the person on the panel and the downloads
    // of the shown companion.
    struct Window {
        std::function<void(const MentorInfoRef& mentor)> startSession;
        std::function<void(StopReason reason)> stopSession;
        std::function<void(const MentorInfoRef& mentor)> updateActiveUser;
        std::function<void()> startObservingDownloads;
        std::function<void()> stopObservingDownloads;
        std::function<void()> hideDownloadProgress;
    };

    // A companion row's action (contacts window), or a call action by companion id.
    using MentorRowAction = kalvo::MentorRowAction;

    // The radial menu took a bubble: the central avatar is handed over to become a bubble.
    struct RadialHandOver {
        AvatarPlayerView* playerView = nullptr;
        MentorInfoRef mentor;
        std::optional<PresenceStatus> userStatus;
        qreal contentSize = 0;
    };

    // `session` (the shown companion and its player) may be null and outlives the controller.
    CompanionsController(std::shared_ptr<CompanionsEnvironment> environment, MentorViewController& window,
        MentorLiveSession* session, Window hooks, QObject* parent = nullptr);
    ~CompanionsController() override;

    // Puts the companion on screen, sliding when animated and a direction is set; `playerView`
    // is a player to take over (the radial menu's), else a new one is made. A companion made
    // current from anywhere ends a running voice session first.
    void showMentor(const MentorInfoRef& mentor, bool animated = false, AvatarPlayerView* playerView = nullptr);
    void installPlayerView(AvatarPlayerView* playerView);
    // The shown companion's files are about to go (it is downloaded anew): its session ends and
    // the window lets go of it, so the fresh record is shown when it becomes current.
    void detachShownMentor();
    // -1 or +1: where the new companion comes from.
    int slideDirection(const MentorInfoRef& from, const MentorInfoRef& to) const;
    bool isMentorChangeAnimationInProgress = false;
    // The store's current companion is shown; a deep link's companion is made current.
    void handleCurrentMentorChange(const MentorInfoRef& mentor);
    void selectHandedOverMentor();

    std::optional<RadialHandOver> makeRadialMenuItemForCurrentMentor(
        const MentorInfoRef& selecting, int64_t numberOfItems);
    // round(72 - 10^(1 - 0.035 (n - 8)) (n - 8)) points for n slots.
    static qreal radialBubbleContentSize(int64_t numberOfItems);

    // Navigation between the cached companions, only while idle and the radial menu is hidden.
    void showNextCompanion();
    void showPreviousCompanion();
    void selectMentor(int shortcutIndex);

    void performMentorAction(const MentorRowAction& action);
    void performCallAction(const QString& mentorID, bool callRealUser);
    const std::optional<MentorRowAction>& postponedMentorAction() const { return m_postponedMentorAction; }
    // The session postponed until `mentor` was downloaded starts; false when none waited for it.
    bool performPostponedAction(const MentorInfoRef& mentor);
    void showContacts();

    // Depth rendering is wanted only in the 3D mode with the 3D view enabled and a v1 accessory.
    static RenderingMode wantedRenderingMode(
        bool isVeyraModeActive, bool isViewMode3DEnabled, std::optional<VeyraDevice::Version> firstDevice);
    void updateAvatarRenderingMode();
    void setAvatarRegularRendering();
    void veyraModeDidChange(bool isActive);
    void viewMode3DDidChange(bool isEnabled);
    void handleDepthEffectLevelChange(double level);

private:
    LiveMentorContentView* contentView() const;
    AvatarPlayback* player() const { return m_session ? m_session->playerView : nullptr; }
    void stopShownLiveSession();
    void performAction(const MentorRowAction& action, const MentorInfoRef& mentor);
    QCoro::Task<> fetchAndPerform(MentorRowAction action, QString mentorID);
    bool canNavigate() const;
    void selectCachedMentor(int offset, AnimationDirection direction);

    std::shared_ptr<CompanionsEnvironment> m_environment;
    MentorViewController& m_window;
    MentorLiveSession* m_session;
    Window m_hooks;
    std::optional<MentorRowAction> m_postponedMentorAction;
    platform::TaskHandle m_lookupTask;
    bool m_isVeyraModeActive = false;
    bool m_isViewMode3DEnabled = false;
    platform::Logger m_logger { "MentorViewController" };
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo

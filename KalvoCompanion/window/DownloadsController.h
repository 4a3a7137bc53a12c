#pragma once

#include "DownloadsEnvironment.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/window/views/ProgressIndicatorStyle.h"
#include "MentorLiveSession.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"

#include <QImage>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// The companion window's downloads: the shown companion is queued when a session needs it, and
// while it downloads and prepares, the progress overlay and the companion's picture lie over the
// avatar, its preview plays as soon as there is one, and the finished companion is installed (a
// session postponed for it starts then). Main thread.
class DownloadsController {
public:
    // What it needs of the window besides its activity: the session that waits for a download.
    struct Window {
        // Runs the action postponed until `mentor` was downloaded; false when none waited for it.
        std::function<bool(const MentorInfoRef& mentor)> performPostponedAction;
    };

    // The progress overlay's model.
    struct ProgressIndicatorModel {
        platform::Published<std::optional<double>> progress;
        platform::Published<std::optional<QImage>> icon;
        platform::Published<ProgressIndicatorMode> mode { ProgressIndicatorMode::expanded() };
    };
    // The companion's picture and name under it.
    struct DownloadOverlayModel {
        platform::Published<std::optional<QImage>> icon;
        platform::Published<std::optional<QString>> name;
    };

    // `session` (the shown companion and its player) may be null and outlives the controller.
    DownloadsController(std::shared_ptr<DownloadsEnvironment> environment, MentorViewController& window,
        MentorLiveSession* session, Window hooks);
    ~DownloadsController();
    DownloadsController(const DownloadsController&) = delete;
    DownloadsController& operator=(const DownloadsController&) = delete;

    ProgressIndicatorModel& progressIndicator() { return m_progressIndicator; }
    DownloadOverlayModel& downloadOverlay() { return m_downloadOverlay; }
    bool isProgressIndicatorAttached() const { return m_isProgressIndicatorAttached; }
    bool isDownloadOverlayAttached() const { return m_isDownloadOverlayAttached; }
    // The name box stays up while set.
    platform::Published<bool> forcedlyShowContainerInfo { false };

    // The queue's events reach the controller from now on / no more.
    void startObservingDownloads();
    void stopObservingDownloads();
    QCoro::Task<> updateDownloadOverlay();
    void showDownloadProgress();
    void hideDownloadProgress();
    // Queues the shown companion when the activity needs its frames: a voice session at once, a
    // call's favourite companion (first for the caller).
    QCoro::Task<> queueShownMentorDownloadIfNeeded();
    void downloadStateChanged(const MentorDownloadManager::DownloadState& state, const MentorInfoRef& mentor,
        const std::shared_ptr<RBProgress>& progress);
    // The download queue finished a companion: it is installed, and a postponed session for it
    // starts now.
    void downloadDidFinish(const MentorInfoRef& mentor);
    void selectMostRecentValidMentor();
    // The progress overlay follows the window's mode (the 3D display's with its generation).
    void updateProgressIndicatorMode(WindowMode mode);
    // The application's icon over the avatar.
    void showAppIcon();
    // The application's icon, as the progress overlay shows it.
    static std::optional<QImage> appIcon();

private:
    class DownloadListener;

    MentorInfoRef mentor() const { return m_session ? m_session->mentor : nullptr; }
    AvatarPlayback* player() const { return m_session ? m_session->playerView : nullptr; }
    void detachDownloadOverlay();
    void finishDownload(const MentorInfoRef& record);
    void failDownload(std::exception_ptr error, const MentorInfoRef& mentor);

    std::shared_ptr<DownloadsEnvironment> m_environment;
    MentorViewController& m_window;
    MentorLiveSession* m_session;
    Window m_hooks;
    std::shared_ptr<DownloadListener> m_downloadListener;
    ProgressIndicatorModel m_progressIndicator;
    DownloadOverlayModel m_downloadOverlay;
    bool m_isProgressIndicatorAttached = false;
    bool m_isDownloadOverlayAttached = false;
    platform::Logger m_logger { "MentorViewController" };
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo

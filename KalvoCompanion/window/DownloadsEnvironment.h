#pragma once

#include "KalvoCompanion/catalog/MentorDownloadManager.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "KalvoCompanion/shell/Alert.h"

#include <QImage>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// What the companion window's downloads need of the program: the download-and-prepare queue and
// its events, the overlays over the avatar, idle mode (held off while the shown companion
// downloads), the companion store and the alert for a failure. Main thread.
class DownloadsEnvironment {
public:
    virtual ~DownloadsEnvironment() = default;

    // Puts the companion in the download-and-prepare queue, at its head with `prioritize`.
    virtual void queueDownload(const MentorInfoRef& mentor, bool prioritize) = 0;
    // The download queue's events reach the listener (held weakly) from now on.
    virtual void addDownloadListener(const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>& listener)
        = 0;
    virtual void removeDownloadListener(const MentorDownloadManager::DownloadProgressListener* listener) = 0;
    // The ids of the user's favourite companions; none when they cannot be fetched.
    virtual QCoro::Task<std::optional<QStringList>> favoriteCompanionIdentifiers() = 0;
    // The companion's preview picture (downloaded into the file cache first); none on failure.
    virtual QCoro::Task<std::optional<QImage>> previewImage(QUrl url) = 0;

    // The overlays over the avatar while the shown companion downloads and prepares: the
    // companion's picture and name (attached first, so it lies under the gauge) and the gauge.
    virtual void attachProgressIndicator() = 0;
    virtual void detachProgressIndicator() = 0;
    virtual void attachDownloadOverlay() = 0;
    virtual void detachDownloadOverlay() = 0;

    virtual void startIdleObserver() = 0;
    virtual void stopIdleObserver() = 0;
    virtual void setIdleModeActive(bool active) = 0;

    // The cached companions in their stored order; the current one (stamped, saved, published).
    virtual MentorInfoList cachedMentors() const = 0;
    virtual void setCurrentMentor(const MentorInfoRef& mentor) = 0;

    // The caller of the running call (whose companion downloads first).
    virtual bool isCaller() const = 0;
    // The first connected accessory's generation, for the gauge's layout; none without one.
    virtual std::optional<VeyraDevice::Version> firstVeyraDeviceVersion() const = 0;

    // Presents an alert for the companion window; the completion gets the modal response.
    virtual void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion) = 0;
};

} // namespace kalvo

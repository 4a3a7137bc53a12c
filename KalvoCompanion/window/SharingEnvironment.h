#pragma once

#include "KalvoCompanion/capture/ContentCaptureManager.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/shell/Alert.h"
#include "platform/core/CancelToken.h"

#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// What sharing files and the screen with the companion needs of the program: the screen capture,
// the upload of a file, the attachments popover of the panel's plus button, the alert of a failed
// upload and the buttons' analytics. Main thread.
class SharingEnvironment {
public:
    virtual ~SharingEnvironment() = default;

    // The window's screen capture; none where the screen cannot be captured.
    virtual std::shared_ptr<ContentCaptureManager> makeContentCaptureManager() = 0;
    // Uploads a JPEG, PNG or PDF file for the signed-in user; returns the upload's id.
    virtual QCoro::Task<QString> uploadFile(QString path, platform::CancelToken token) = 0;
    // The attachments popover above `anchor`, with the entries the activity allows (both without one).
    virtual void showAttachmentsPopover(QWidget* anchor, std::optional<MentorViewController::Activity> activity) = 0;
    virtual void closeAttachmentsPopover() = 0;

    // Presents an alert for the companion window; the completion gets the modal response.
    virtual void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion) = 0;
    // An analytics event by its name, with the companion's properties and a duration when given.
    virtual void recordEvent(const QString& name, const MentorInfoRef& companion, std::optional<qint64> durationSeconds)
        = 0;
};

} // namespace kalvo

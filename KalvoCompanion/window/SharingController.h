#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "MentorLiveSession.h"
#include "SharingEnvironment.h"
#include "platform/core/Failure.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Subscription.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>

namespace kalvo {

// Sharing files and the screen with the companion during a voice session. A file goes up (other
// pictures as a JPEG copy) and its summary is asked for on the session socket; the panel's upload
// spinners run until the last upload ends. The screen is captured while the live conversation is
// ready, and its frames go to the live client. The plus button opens the attachments popover.
// Main thread, except the capture's frames.
class SharingController : public QObject {
public:
    // What it needs of the window: the session socket that asks for a file's summary.
    struct Window {
        std::function<SessionSocketIOClient*()> sessionSocket;
    };

    enum class Failure { unsupportedUploadFileType, unableToConvertImage };
    using FailureError = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

    // `session` may be null and outlives the controller; its live client's readiness comes here.
    SharingController(std::shared_ptr<SharingEnvironment> environment, MentorViewController& window,
        MentorLiveSession* session, CompanionButtonsController& buttons, Window hooks, QObject* parent = nullptr);
    ~SharingController() override;

    // Uploads overlap: each runs to its end on its own.
    void uploadFileForDiscussion(const QString& path);
    // A JPEG copy in a fresh temporary folder; throws FailureError or platform::ErrorException.
    static QString convertImageToJPEG(const QString& path);
    void showFileUploadError(std::exception_ptr error);

    ContentCaptureManager* contentCaptureManager() const { return m_contentCaptureManager.get(); }
    // Stops the running screen capture, else starts one.
    void toggleScreenSharing();
    // Stops the current screen capture, if any, and forgets it.
    void stopContentCapture();
    QCoro::Task<> contentCaptureDidStart();
    // May be called on any thread.
    void contentCaptureDidStop();
    // The share button is enabled only while the live conversation is ready.
    void observeLiveClientStatus();
    void updateShareScreenAvailability();

    // The plus button's popover.
    void showAttachments(QWidget* sender);
    void closeAttachmentsPopover();

private:
    class CaptureDelegate;

    QCoro::Task<> runUpload(QString path, MentorInfoRef mentor);
    QCoro::Task<> stopSendingVideo();

    std::shared_ptr<SharingEnvironment> m_environment;
    MentorViewController& m_window;
    MentorLiveSession* m_session;
    CompanionButtonsController& m_buttons;
    Window m_hooks;
    std::shared_ptr<ContentCaptureManager> m_contentCaptureManager;
    std::shared_ptr<CaptureDelegate> m_captureDelegate;
    platform::Subscription m_apiClientSubscriber;
    int m_runningUploads = 0;
    platform::Logger m_logger { "MentorViewController" };
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo

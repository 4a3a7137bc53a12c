/*
 * Sends files up for discussion, and turns screen capture starts, stops and frames into calls on
 * the live client. An upload is a coroutine that holds its own copies of the path, the companion
 * and the environment, so it can finish after the controller is gone; once resumed it checks the
 * lifetime token before using a member. Capture starts and stops come in through a delegate, while
 * frames skip the controller and go to the client stored at the start. Overlapping uploads share
 * one counter, which decides when the spinners stop.
 */
#include "SharingController.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "platform/core/Error.h"
#include "platform/media/ImageFileReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QThread>

#include <mutex>

namespace kalvo {

namespace {

// How a file goes up: unchanged, as a JPEG copy, or not at all, in which case runUpload throws.
enum class UploadKind { unsupported, asIs, convert };

// Judges by the extension first and reads the contents only when the extension is unknown. For
// example "scan.bmp" is an image of another type and gives convert, while "scan.pdf" gives asIs.
UploadKind uploadKind(const QString& path)
{
    QMimeDatabase database;
    QMimeType type = database.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    // The default type is application/octet-stream, which here means that the extension told
    // nothing.
    if (type.isDefault())
        type = database.mimeTypeForFile(path, QMimeDatabase::MatchContent);
    const QString name = type.name();
    // Must come before the "image/" test below, which JPEG and PNG would also match and then be
    // converted for nothing. Using inherits lets subtypes of the three through as well.
    if (type.inherits(QStringLiteral("image/jpeg")) || type.inherits(QStringLiteral("image/png"))
        || type.inherits(QStringLiteral("application/pdf")))
        return UploadKind::asIs;
    if (name.startsWith(QLatin1String("image/")))
        return UploadKind::convert;
    return UploadKind::unsupported;
}

using platform::describe;

} // namespace

// One comparison is enough for two cases; a third value in Failure would need its own branch, or
// it would get the second name.
const char* caseName(SharingController::Failure failure)
{
    return failure == SharingController::Failure::unsupportedUploadFileType ? "unsupportedUploadFileType"
                                                                            : "unableToConvertImage";
}

// The capture manager's delegate: starts and stops reach the controller on the main thread;
// frames go from the capture thread straight to the live client that was sending when the
// capture started.
class SharingController::CaptureDelegate : public ContentCaptureManager::Delegate {
public:
    CaptureDelegate(SharingController& controller, platform::LifetimeGuard::Token alive)
        : m_controller(controller)
        , m_alive(std::move(alive))
    {
    }
    // Called on the main thread at a start and on the stopping thread at a stop, while frames read
    // the client on the capture thread, hence the lock. The weak pointer keeps the capture from
    // prolonging the client's life.
    void setSendingClient(std::weak_ptr<KalvoLiveAPIClient> client)
    {
        std::lock_guard lock(m_mutex);
        m_sending = std::move(client);
    }
    void contentCaptureDidStart() override
    {
        // The returned task is dropped on purpose: a QCoro task begins running when called and
        // goes on without its handle.
        if (!m_alive.expired())
            m_controller.contentCaptureDidStart();
    }
    void contentCaptureDidStop() override
    {
        // Comes first, on whichever thread reports the stop, so that later frames find no client
        // and are dropped even before the controller hears of it.
        setSendingClient({});
        // On the main thread at once: a share started right after must not see this stop later.
        if (QThread::currentThread() == m_controller.thread()) {
            if (!m_alive.expired())
                m_controller.contentCaptureDidStop();
            return;
        }
        // The queued call may run after this delegate is gone, so it takes copies and does not
        // capture `this`.
        auto alive = m_alive;
        auto* controller = &m_controller;
        // Queued to the application object's thread, where the token is tested just before the
        // controller is used.
        QMetaObject::invokeMethod(
            qApp,
            [alive, controller] {
                if (!alive.expired())
                    controller->contentCaptureDidStop();
            },
            Qt::QueuedConnection);
    }
    void contentCaptureDidCapture(const platform::PixelBufferRef& frame) override
    {
        std::shared_ptr<KalvoLiveAPIClient> client;
        {
            // The lock covers only the step from weak to strong pointer; copying and sending a
            // frame under it would hold up a start or stop. The strong pointer then keeps the
            // client alive until the frame is handed over.
            std::lock_guard lock(m_mutex);
            client = m_sending.lock();
        }
        // Two planes are needed, luma in plane 0 and chroma in plane 1; a frame with fewer is
        // dropped.
        if (!client || !frame || frame->planeCount() < 2)
            return;
        platform::Nv12Frame converted;
        converted.width = frame->width();
        converted.height = frame->height();
        converted.lumaStride = frame->bytesPerRow(0);
        converted.chromaStride = frame->bytesPerRow(1);
        // QByteArray copies the bytes, so the result doesn't depend on the capture buffer after
        // this call. The size is stride times rows, row padding included: a stride of 1920 with
        // 1080 rows gives 2,073,600 bytes, and 540 chroma rows give 1,036,800.
        converted.luma = QByteArray(
            reinterpret_cast<const char*>(frame->data(0)), qsizetype(frame->bytesPerRow(0)) * frame->plane(0).height);
        converted.chroma = QByteArray(
            reinterpret_cast<const char*>(frame->data(1)), qsizetype(frame->bytesPerRow(1)) * frame->plane(1).height);
        client->sendVideoFrame(converted);
    }

private:
    // To be used only after m_alive has been found unexpired.
    SharingController& m_controller;
    platform::LifetimeGuard::Token m_alive;
    // Guards m_sending.
    std::mutex m_mutex;
    std::weak_ptr<KalvoLiveAPIClient> m_sending;
};

SharingController::SharingController(std::shared_ptr<SharingEnvironment> environment, MentorViewController& window,
    MentorLiveSession* session, CompanionButtonsController& buttons, Window hooks, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_window(window)
    , m_session(session)
    , m_buttons(buttons)
    , m_hooks(std::move(hooks))
{
    if (m_session) {
        auto alive = m_alive.token();
        // The session outlives the controller and keeps this callback, so it tests the token as
        // well as being cleared in the destructor.
        m_session->onApiClientConnect = [this, alive] {
            if (!alive.expired())
                observeLiveClientStatus();
        };
    }
    m_contentCaptureManager = m_environment->makeContentCaptureManager();
    // Without a manager there is no delegate either, and the sharing methods below return early.
    if (m_contentCaptureManager) {
        m_captureDelegate = std::make_shared<CaptureDelegate>(*this, m_alive.token());
        m_contentCaptureManager->delegate = m_captureDelegate;
    }
}

SharingController::~SharingController()
{
    // Comes first, so that callbacks still queued find the token expired.
    m_alive.reset();
    if (m_session)
        m_session->onApiClientConnect = nullptr;
}

// Does nothing without a companion or a live client, since there would be no conversation to
// discuss the file in.
void SharingController::uploadFileForDiscussion(const QString& path)
{
    const MentorInfoRef shown = m_session ? m_session->mentor : nullptr;
    if (!shown || !m_session->kalvoLiveAPIClient())
        return;
    // Count and spinners must come before runUpload, which can end before it returns: an
    // unsupported file throws ahead of the first suspension, and the count goes from 0 to 1 and
    // back to 0 within this call.
    ++m_runningUploads;
    m_buttons.startUploadSpinners();
    runUpload(path, shown);
}

// The companion is fixed when the upload starts, so the summary is asked for that one even if
// another is shown by then.
QCoro::Task<> SharingController::runUpload(QString path, MentorInfoRef companion)
{
    auto alive = m_alive.token();
    // Keeps the environment alive across the suspension, even if the controller is destroyed
    // meanwhile.
    auto environment = m_environment;
    QString converted;
    std::exception_ptr failure;
    try {
        const UploadKind kind = uploadKind(path);
        if (kind == UploadKind::unsupported)
            throw FailureError(Failure::unsupportedUploadFileType);
        m_logger.logDebug(QStringLiteral("Uploading file at: %1").arg(QFileInfo(path).absoluteFilePath()));
        QString uploadPath = path;
        if (kind == UploadKind::convert) {
            converted = convertImageToJPEG(path);
            uploadPath = converted;
        }
        auto uploading = environment->uploadFile(uploadPath, {});
        const QString uploadId = co_await std::move(uploading);
        // The controller or the socket may be gone once the upload ends; then no summary is asked
        // for, and this does not count as a failure.
        SessionSocketIOClient* socket = alive.expired() || !m_hooks.sessionSocket ? nullptr : m_hooks.sessionSocket();
        if (socket)
            socket->requestFileSummary(uploadId, companion->id());
    } catch (...) {
        // Kept for later rather than handled here, so the clean-up below runs after success and
        // failure alike.
        failure = std::current_exception();
    }
    if (failure && !alive.expired()) {
        bool emptySummary = false;
        // Rethrown only to learn its type: an empty summary gets no alert, any other failure does.
        try {
            std::rethrow_exception(failure);
        } catch (const MentorAPIManager::FailureError& error) {
            emptySummary = error.failure == MentorAPIManager::Failure::emptySummary;
        } catch (...) {
        }
        if (!emptySummary)
            showFileUploadError(failure);
    }
    // Set only when a copy was made. The folder was created for this one file, and rmdir removes
    // it only once it is empty.
    if (!converted.isEmpty()) {
        QFile::remove(converted);
        QDir().rmdir(QFileInfo(converted).absolutePath());
    }
    // The spinners stop with the last of overlapping uploads.
    if (!alive.expired() && --m_runningUploads == 0)
        m_buttons.stopUploadSpinners();
}

// The caller owns the result and must delete both the file and its folder, as runUpload does.
QString SharingController::convertImageToJPEG(const QString& path)
{
    platform::ImageFileReader::Options options;
    options.autoTransform = true;
    const QImage image = platform::ImageFileReader::read(path, options);
    if (image.isNull())
        throw FailureError(Failure::unableToConvertImage);
    // A fresh folder only the user can enter: the picture is theirs, the temporary folder is shared.
    QTemporaryDir created(QDir::temp().filePath(QStringLiteral("KalvoUpload-XXXXXX")));
    if (!created.isValid())
        throw platform::ErrorException(
            { QStringLiteral("FileManager"), 0, QStringLiteral("Cannot create a folder: ") + created.errorString() });
    // The folder has to outlive this function. From here on nothing removes it by itself, so a
    // failed write must do so below.
    created.setAutoRemove(false);
    const QString folder = created.path();
    // Only the last suffix is replaced: "trip.day1.bmp" becomes "trip.day1.jpg".
    const QString target = QDir(folder).filePath(QFileInfo(path).completeBaseName() + QStringLiteral(".jpg"));
    // JPEG has no alpha channel, so the picture is first brought to a format without one.
    if (!image.convertToFormat(QImage::Format_RGB32).save(target, "JPG")) {
        QDir(folder).removeRecursively();
        throw platform::ErrorException({ QStringLiteral("ImageWriter"), 0, QStringLiteral("Cannot write ") + target });
    }
    return target;
}

// The user gets a fixed text; the cause goes only to the log.
void SharingController::showFileUploadError(std::exception_ptr error)
{
    Alert alert;
    alert.messageText = QStringLiteral("Unable to upload a file.");
    alert.informativeText = QStringLiteral("Please choose another file to discuss it with the mentor.");
    m_environment->presentAlert(alert, true, {});
    m_logger.logFault(describe(error));
}

void SharingController::toggleScreenSharing()
{
    if (!m_contentCaptureManager)
        return;
    // A current provider means a capture is running. stopContentCapture removes it, so the next
    // toggle starts again.
    if (m_contentCaptureManager->contentProvider())
        stopContentCapture();
    else
        m_contentCaptureManager->startCapture(ContentCaptureManager::ContentType::screen);
}

// Only stops and removes the provider; the button and the live video are reset in
// contentCaptureDidStop.
void SharingController::stopContentCapture()
{
    if (!m_contentCaptureManager)
        return;
    if (auto provider = m_contentCaptureManager->contentProvider()) {
        provider->stopCapture();
        m_contentCaptureManager->removeContentProvider(provider);
    }
}

QCoro::Task<> SharingController::contentCaptureDidStart()
{
    const auto client = m_session ? m_session->kalvoLiveAPIClient() : nullptr;
    if (!client)
        co_return;
    // Set before startVideo is awaited, so frames that arrive during the wait already have their
    // client.
    if (m_captureDelegate)
        m_captureDelegate->setSendingClient(client);
    try {
        auto starting = client->startVideo();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        m_logger.logFault(QString::fromUtf8(error.what()));
    }
}

void SharingController::contentCaptureDidStop()
{
    auto alive = m_alive.token();
    // Tests the token when it runs, not when it is queued, as the controller may go in between.
    auto stop = [this, alive] {
        if (alive.expired())
            return;
        m_buttons.isShareScreenSelected = false;
        stopSendingVideo();
    };
    if (QThread::currentThread() == thread())
        stop();
    else
        QMetaObject::invokeMethod(this, stop, Qt::QueuedConnection);
}

// Addresses the client the session has at this moment; without one there is no video to stop.
QCoro::Task<> SharingController::stopSendingVideo()
{
    const auto client = m_session ? m_session->kalvoLiveAPIClient() : nullptr;
    if (!client)
        co_return;
    try {
        auto stopping = client->stopVideo();
        co_await std::move(stopping);
    } catch (const std::exception& error) {
        m_logger.logFault(QString::fromUtf8(error.what()));
    }
}

// Runs for each client the session reports as connected. Assigning the new subscription replaces
// the one to the previous client.
void SharingController::observeLiveClientStatus()
{
    const auto client = m_session ? m_session->kalvoLiveAPIClient() : nullptr;
    if (!client) {
        m_apiClientSubscriber = {};
        return;
    }
    auto alive = m_alive.token();
    // The value passed in is ignored; the availability is worked out again from the session's
    // current client.
    m_apiClientSubscriber = client->status.subscribe([this, alive](const live::Status&) {
        if (!alive.expired())
            updateShareScreenAvailability();
    });
}

void SharingController::updateShareScreenAvailability()
{
    const auto client = m_session ? m_session->kalvoLiveAPIClient() : nullptr;
    m_buttons.isShareScreenDisabled = !client || client->status.value() != live::Status::ready;
}

void SharingController::showAttachments(QWidget* sender)
{
    const MentorViewController::Activity activity = m_window.activity();
    // The event is recorded only in a voice session, but the popover opens in whatever activity
    // the window is in.
    if (activity == MentorViewController::Activity::talkingToMentor)
        m_environment->recordEvent(QStringLiteral("regular_session_upload_btn_clicked"), nullptr, std::nullopt);
    m_environment->showAttachmentsPopover(sender, activity);
}

void SharingController::closeAttachmentsPopover()
{
    m_environment->closeAttachmentsPopover();
}

} // namespace kalvo

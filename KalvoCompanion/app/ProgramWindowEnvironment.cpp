/*
 * Connects the companion window to the rest of the program by passing its requests on to
 * process-wide managers, to the injected dependencies, to the window's calls and to its content
 * view. The environment owns neither the calls nor the views: both arrive through setters after
 * construction, and the calls are taken away again when the window's services are destroyed.
 * Requests that need an absent collaborator therefore do nothing or give a neutral answer such as
 * false, idle or an empty optional. Slow requests are coroutines that await a manager, while
 * sources() hands out followed values for state that changes over time. The services of a live
 * session are built apart from any instance, out of the shared managers alone.
 */
#include "ProgramWindowEnvironment.h"

#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/calls/CallSoundsManager.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/sessions/CloudKitManager.h"
#include "KalvoCompanion/shell/SettingsManager.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/shell/cache/MentorAPICache.h"
#include "KalvoCompanion/shell/services/AnalyticsManager.h"
#include "KalvoCompanion/shell/services/ApplicationAttentionManager.h"
#include "KalvoCompanion/shell/services/IdleModeObserver.h"
#include "KalvoCompanion/shell/services/SleepPreventionManager.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/TextOutputWindowController.h"
#include "KalvoCompanion/window/views/AttachmentPopoverManager.h"
#include "KalvoCompanion/window/views/RadialMenuController.h"
#include "ProgramCalls.h"
#include "platform/media/ImageFileReader.h"

#include <QDesktopServices>

namespace kalvo {

namespace {

using CallStatus = UserStatusHandler::Status;

// The cases are spelled out instead of cast, so the two enumerations need not share an order.
// Without a default label a compiler can warn about an enumerator that has no case; a value
// outside the enumeration ends up as offline.
CallStatus toCallStatus(PresenceStatus status)
{
    switch (status) {
    case PresenceStatus::online:
        return CallStatus::online;
    case PresenceStatus::offline:
        return CallStatus::offline;
    case PresenceStatus::away:
        return CallStatus::away;
    case PresenceStatus::busy:
        return CallStatus::busy;
    }
    return CallStatus::offline;
}

// Inverse of toCallStatus: a status sent through both comes back unchanged, so a new status needs
// a case in each.
PresenceStatus fromCallStatus(CallStatus status)
{
    switch (status) {
    case CallStatus::online:
        return PresenceStatus::online;
    case CallStatus::offline:
        return PresenceStatus::offline;
    case CallStatus::away:
        return PresenceStatus::away;
    case CallStatus::busy:
        return PresenceStatus::busy;
    }
    return PresenceStatus::offline;
}

// The caller drops the returned task, so nobody would see an exception from it. Catching
// everything here makes it explicit that a failed subscription has no effect on the window.
QCoro::Task<> subscribeIgnoringFailure()
{
    try {
        auto subscribing = UserStatusHandler::shared().subscribeToFavorites();
        co_await std::move(subscribing);
    } catch (...) {
        // Followed again on the next connection.
    }
}

// The mentor is taken by value so that the coroutine holds its own reference while suspended. Only
// the URL of the response is passed on, and a failure reaches whoever awaits the task.
QCoro::Task<QUrl> negotiate(MentorInfoRef mentor)
{
    auto negotiating = KalvoAPIClient::shared().negotiateLiveWebSocket(std::move(mentor));
    const auto response = co_await std::move(negotiating);
    co_return response.url;
}

// Completes without a value: the caller learns that the fetch has ended, or gets its exception,
// and reads the credentials from CloudKitManager separately.
QCoro::Task<> loadCredentials(platform::CancelToken token)
{
    auto loading = CloudKitManager::shared().fetchSecretValues(3, std::move(token));
    co_await std::move(loading);
}

} // namespace

ProgramWindowEnvironment::ProgramWindowEnvironment(Dependencies dependencies)
    : m_dependencies(dependencies)
{
}

void ProgramWindowEnvironment::setOwnStatus(PresenceStatus status)
{
    // The handler publishes every change itself, one at a time: a second publication beside it
    // could overtake a newer one and leave a stale status on the server.
    UserStatusHandler::shared().setStatus(toCallStatus(status));
}

// An empty result means that nothing is known about this user, which is different from a known
// status of offline.
std::optional<PresenceStatus> ProgramWindowEnvironment::remoteStatus(const QString& userId) const
{
    // A copy of the map, so the iterator found below stays valid whatever happens to the published
    // value.
    const auto statuses = UserStatusHandler::shared().remoteStatuses().value();
    const auto found = statuses.find(userId);
    if (found == statuses.end())
        return std::nullopt;
    return fromCallStatus(found->second);
}

void ProgramWindowEnvironment::enableSleepPrevention(const QString& reason)
{
    SleepPreventionManager::shared().enable(reason);
}

void ProgramWindowEnvironment::disableSleepPrevention()
{
    SleepPreventionManager::shared().disable();
}

void ProgramWindowEnvironment::startIdleObserver()
{
    IdleModeObserver::shared().start();
}

void ProgramWindowEnvironment::stopIdleObserver()
{
    IdleModeObserver::shared().stop();
}

void ProgramWindowEnvironment::stopIdleTimer(bool deactivatingIdleMode)
{
    IdleModeObserver::shared().stopIdleTimer(deactivatingIdleMode);
}

void ProgramWindowEnvironment::restartIdleTimer()
{
    IdleModeObserver::shared().restartIdleTimer();
}

void ProgramWindowEnvironment::setIdleModeActive(bool active)
{
    IdleModeObserver::shared().setIdleModeActive(active);
}

// The payload depends on which arguments are present. A companion with 90 seconds gives
// CompanionWithDuration holding 90.0, a companion alone gives Companion, 90 seconds alone give
// Duration, and with neither the payload keeps its initial value. A duration of 0 counts as
// present, because the optional is tested and not the number.
void ProgramWindowEnvironment::recordEvent(
    const QString& name, const MentorInfoRef& companion, std::optional<qint64> durationSeconds)
{
    // A name without a matching event type is dropped here, so a new event has to be known to
    // eventFromType before it can be tracked.
    const auto event = AnalyticsManager::eventFromType(name);
    if (!event)
        return;
    AnalyticsManager::EventPayload payload;
    if (companion) {
        const auto& details = companion->details;
        const auto analyticsCompanion
            = AnalyticsCompanion::make(details.mentorId, details.slug, details.userId, signedInUserId());
        if (durationSeconds)
            payload.value = AnalyticsManager::EventPayload::CompanionWithDuration { analyticsCompanion,
                double(*durationSeconds) };
        else
            payload.value = AnalyticsManager::EventPayload::Companion { analyticsCompanion };
    } else if (durationSeconds) {
        payload.value = AnalyticsManager::EventPayload::Duration { double(*durationSeconds) };
    }
    AnalyticsManager::shared().track(*event, payload);
}

void ProgramWindowEnvironment::deminiaturizeWindow()
{
    // The minimized check matters: showNormal() on a maximized window would also take it out of
    // that state.
    if (m_window && m_window->isMinimized())
        m_window->showNormal();
}

// Without a download queue the request is dropped, not kept for later.
void ProgramWindowEnvironment::queueDownload(const MentorInfoRef& mentor, bool prioritize)
{
    if (m_dependencies.downloads)
        m_dependencies.downloads->enqueue(mentor, prioritize);
}

void ProgramWindowEnvironment::presentAlert(const Alert& alert, bool force, std::function<void(int)> completion)
{
    // The stored widget may be a child, so its top-level window becomes the alert's parent.
    // Without a window the alert gets null.
    QWidget* window = m_window ? m_window->window() : nullptr;
    alert.present(window, force, std::move(completion));
}

// Exceptions from the upload pass through to the awaiting caller; nothing is turned into an empty
// identifier here.
QCoro::Task<QString> ProgramWindowEnvironment::uploadFile(QString path, platform::CancelToken token)
{
    auto uploading = MentorAPIManager::shared().uploadFile(std::move(path), std::move(token));
    QString uploadId = co_await std::move(uploading);
    co_return uploadId;
}

std::unique_ptr<SessionSocketIOClient> ProgramWindowEnvironment::makeSessionSocket()
{
    const CredentialsProvider* provider = m_dependencies.credentials;
    // Credentials are looked up when the client asks for them, not when the socket is made, so a
    // token renewed in between is picked up. The lambda captures the provider and not this
    // environment: the socket may outlive the environment, but the provider has to outlive the
    // socket.
    return std::make_unique<SessionSocketIOClient>([provider]() -> std::optional<SessionSocketIOClient::Credentials> {
        const auto credentials = provider ? provider->credentials() : std::nullopt;
        if (!credentials)
            return std::nullopt;
        return SessionSocketIOClient::Credentials { credentials->accessToken, credentials->organizationId };
    });
}

// Empty in three cases: no provider, nobody signed in, or credentials that carry no user id.
std::optional<QString> ProgramWindowEnvironment::signedInUserId() const
{
    const auto credentials = m_dependencies.credentials ? m_dependencies.credentials->credentials() : std::nullopt;
    return credentials ? credentials->userId : std::nullopt;
}

// The time is in UTC, so it needs converting before it is shown as local time.
QDateTime ProgramWindowEnvironment::now() const
{
    return QDateTime::currentDateTimeUtc();
}

// A snapshot of the value at this moment; code that has to react to a change follows the same
// value through sources().
MentorInfoRef ProgramWindowEnvironment::currentMentor() const
{
    return MentorAPIManager::shared().currentMentor.value();
}

MentorInfoList ProgramWindowEnvironment::cachedMentors() const
{
    return MentorAPIManager::shared().cachedMentors.value();
}

void ProgramWindowEnvironment::setCurrentMentor(const MentorInfoRef& mentor)
{
    MentorAPIManager::shared().setCurrentMentor(mentor);
}

// A failed fetch throws to the awaiting caller, unlike favoriteCompanionIdentifiers and
// previewImage, which turn failure into an empty optional.
QCoro::Task<MentorInfoRef> ProgramWindowEnvironment::fetchMentor(QString id)
{
    auto fetching = MentorAPIManager::shared().fetchMentor(std::move(id));
    MentorInfoRef mentor = co_await std::move(fetching);
    co_return mentor;
}

// Each entry follows a value published elsewhere, so the window can react to changes without
// knowing the managers behind them.
MentorWindowSources ProgramWindowEnvironment::sources()
{
    MentorWindowSources sources;
    sources.currentMentor = followSource(MentorAPIManager::shared().currentMentor);
    sources.isIdleModeActive = followSource(IdleModeObserver::shared().isIdleModeActive);
    sources.ownStatus = followSource(UserStatusHandler::shared().statusPublisher());
    sources.remoteStatuses = followSource(UserStatusHandler::shared().remoteStatuses());
    // There are two ways to have no such mode: the function may be missing, or it may return null.
    // Either way the source is left as MentorWindowSources initialises it.
    if (m_dependencies.isVeyraModeActive) {
        if (auto* active = m_dependencies.isVeyraModeActive())
            sources.isVeyraModeActive = followSource(*active);
    }
    sources.isViewMode3DEnabled = followSource(SettingsManager::shared().isViewMode3DEnabled);
    sources.depthEffectLevel = followSource(SettingsManager::shared().depthEffectLevel);
    return sources;
}

std::shared_ptr<ContentCaptureManager> ProgramWindowEnvironment::makeContentCaptureManager()
{
    return ContentCaptureManager::create();
}

// The map is handed to the same handler that remoteStatus() and sources() read from, so no second
// copy is kept here that could drift apart.
void ProgramWindowEnvironment::updateRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses)
{
    UserStatusHandler::shared().updateRemoteStatuses(statuses);
}

// Started without waiting: the task is discarded, and a QCoro coroutine still runs to its end
// after its task object is gone.
void ProgramWindowEnvironment::subscribeToFavoriteStatuses()
{
    subscribeIgnoringFailure();
}

// A list that was not set and a list that is empty both count as having none.
bool ProgramWindowEnvironment::hasExternalMentors() const
{
    const auto& external = MentorAPIManager::shared().externalMentors;
    return external && !external->empty();
}

// The choice is left to MentorAPIManager and its pending external mentor; no list is searched
// here.
void ProgramWindowEnvironment::selectFirstExternalMentor()
{
    MentorAPIManager::shared().activatePendingExternalMentor();
}

// Takes the front of the list, so with several devices the order the dependency returns them in
// decides the version.
std::optional<VeyraDevice::Version> ProgramWindowEnvironment::firstVeyraDeviceVersion() const
{
    if (!m_dependencies.veyraDevices)
        return std::nullopt;
    const auto devices = m_dependencies.veyraDevices();
    if (devices.empty())
        return std::nullopt;
    return devices.front().version;
}

void ProgramWindowEnvironment::prepareAvatarDepthPipeline()
{
    // Nothing to add: the player view asks for its depth pipeline itself once its expected
    // rendering mode turns to depth.
}

// Stored as two numbers, x before y: an origin of (120, 80) becomes { 120.0, 80.0 }. Code that
// restores the position has to read them in that order.
void ProgramWindowEnvironment::storeWindowPosition(const QPointF& origin)
{
    UserDefaultsHandler::shared().circularWindowLastPosition.setWrappedValue(
        std::vector<double> { origin.x(), origin.y() });
}

CompanionMenuViewModel::Dependencies ProgramWindowEnvironment::companionMenuState()
{
    return m_dependencies.companionMenuState ? m_dependencies.companionMenuState()
                                             : CompanionMenuViewModel::Dependencies {};
}

void ProgramWindowEnvironment::showContactsWindow()
{
    if (m_dependencies.showContactsWindow)
        m_dependencies.showContactsWindow();
}

void ProgramWindowEnvironment::addDownloadListener(
    const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>& listener)
{
    if (m_dependencies.downloadManager)
        m_dependencies.downloadManager->addListener(listener);
}

void ProgramWindowEnvironment::removeDownloadListener(const MentorDownloadManager::DownloadProgressListener* listener)
{
    if (m_dependencies.downloadManager)
        m_dependencies.downloadManager->removeListener(listener);
}

// An empty optional says that the fetch failed, while an empty list says that it succeeded and
// found no favourites. Callers should keep the two apart, so that a network error does not look
// like a user without favourites.
QCoro::Task<std::optional<QStringList>> ProgramWindowEnvironment::favoriteCompanionIdentifiers()
{
    try {
        auto fetching = KalvoAPIClient::shared().getFavoriteCompanionIdentifiers();
        QStringList identifiers = co_await std::move(fetching);
        co_return identifiers;
    } catch (...) {
        co_return std::nullopt;
    }
}

// The URL is first resolved to a file in the cache, then that file is decoded. The two steps fail
// differently, the first by an exception and the second by a null image, and both come out as an
// empty optional. Decoding runs synchronously once the coroutine resumes.
QCoro::Task<std::optional<QImage>> ProgramWindowEnvironment::previewImage(QUrl url)
{
    QUrl local;
    try {
        auto caching = MentorAPICache::shared().cachedFile(std::move(url));
        local = co_await std::move(caching);
    } catch (...) {
        co_return std::nullopt;
    }
    const QImage image = platform::ImageFileReader::read(local.toLocalFile());
    co_return image.isNull() ? std::nullopt : std::optional<QImage>(image);
}

bool ProgramWindowEnvironment::isCaller() const
{
    return m_calls && m_calls->manager().isCaller;
}

// The cast carries the number over, so a state added to one enumeration has to be added at the
// same position in the other. A mismatch would still compile and report the wrong state.
CallState ProgramWindowEnvironment::callState() const
{
    // The two enumerations list the same states in the same order.
    return m_calls ? static_cast<CallState>(m_calls->manager().state.value()) : CallState::idle;
}

void ProgramWindowEnvironment::endCall()
{
    if (m_calls)
        m_calls->manager().endCall();
}

void ProgramWindowEnvironment::closeIncomingCallWindow(IncomingCallResult result)
{
    if (m_calls)
        m_calls->closeIncomingCallWindow(result);
}

void ProgramWindowEnvironment::attachCallOutputView()
{
    if (m_calls)
        m_calls->attachWebRTCOutputView();
}

// False without calls; otherwise the answer is the one ProgramCalls gives.
bool ProgramWindowEnvironment::detachCallOutputView()
{
    return m_calls && m_calls->detachWebRTCOutputView();
}

void ProgramWindowEnvironment::startRingbackSound()
{
    CallSoundsManager::shared().startRingbackSound();
}

void ProgramWindowEnvironment::stopRingbackSound()
{
    CallSoundsManager::shared().stopRingbackSound();
}

// There is no separate flag: the sound counts as active for as long as the manager has a loop
// object for it.
bool ProgramWindowEnvironment::isRingbackSoundActive() const
{
    return CallSoundsManager::shared().ringbackSoundLoop() != nullptr;
}

void ProgramWindowEnvironment::startIncomingCallSound()
{
    CallSoundsManager::shared().startIncomingCallSound();
}

bool ProgramWindowEnvironment::isIncomingCallSoundActive() const
{
    return CallSoundsManager::shared().incomingCallSoundLoop() != nullptr;
}

void ProgramWindowEnvironment::requestUserAttention()
{
    // Kept so that the call's answer can withdraw it.
    ApplicationAttentionManager::shared().requestCriticalAttention();
}

void ProgramWindowEnvironment::startCall(const MentorInfoRef& mentor)
{
    if (m_calls)
        m_calls->startCall(mentor);
}

// The manager belongs to ProgramCalls and goes away with it, so callers should ask again instead
// of keeping the pointer.
WebRTCManager* ProgramWindowEnvironment::rtcManager()
{
    return m_calls ? &m_calls->manager() : nullptr;
}

void ProgramWindowEnvironment::startPresence()
{
    if (m_calls)
        m_calls->startPresence();
}

// ProgramCalls tracks the output controller through a QPointer, so this turns false by itself when
// the controller is destroyed elsewhere.
bool ProgramWindowEnvironment::hasCallOutputView() const
{
    return m_calls && m_calls->outputViewController();
}

void ProgramWindowEnvironment::setLocalVideoHidden(bool hidden)
{
    if (m_calls)
        m_calls->setLocalVideoHidden(hidden);
}

void ProgramWindowEnvironment::setRemoteVideoHidden(bool hidden)
{
    if (m_calls)
        m_calls->setRemoteVideoHidden(hidden);
}

void ProgramWindowEnvironment::toggleLocalVideo()
{
    if (m_calls)
        m_calls->toggleLocalVideo();
}

void ProgramWindowEnvironment::setCallMicrophoneEnabled(bool enabled)
{
    if (m_calls)
        m_calls->setMicrophoneEnabled(enabled);
}

void ProgramWindowEnvironment::setRemoteAudioDisabledIcon(bool displays, WindowMode mode)
{
    if (m_calls)
        m_calls->setRemoteAudioDisabledIcon(displays, mode);
}

// Attaching and detaching an overlay both use the pointer stored here. Replacing the indicator or
// the download overlay while the old one is attached would make the later detach name the new
// widget, so detach first.
void ProgramWindowEnvironment::setViews(LiveMentorContentView* contentView, QWidget* progressIndicator,
    QWidget* downloadOverlay, AttachmentPopoverManager* attachments)
{
    m_contentView = contentView;
    m_progressIndicator = progressIndicator;
    m_downloadOverlay = downloadOverlay;
    m_attachments = attachments;
}

bool ProgramWindowEnvironment::isHoveringOverRelevantView() const
{
    return m_contentView && m_contentView->isHoveringOverRelevantView();
}

void ProgramWindowEnvironment::showRadialMenu()
{
    // Both the content view and its menu may be absent; the condition covers the two in one step,
    // as in the other radial menu methods.
    if (RadialMenuController* menu = m_contentView ? m_contentView->radialMenuController() : nullptr)
        menu->show(true);
}

void ProgramWindowEnvironment::hideRadialMenu()
{
    if (RadialMenuController* menu = m_contentView ? m_contentView->radialMenuController() : nullptr)
        menu->hide(true);
}

// A missing menu counts as hidden. With a menu, only the hidden status does, so any other status
// is reported as not hidden.
bool ProgramWindowEnvironment::isRadialMenuHidden() const
{
    const RadialMenuController* menu = m_contentView ? m_contentView->radialMenuController() : nullptr;
    return !menu || menu->status() == RadialMenuController::Status::hidden;
}

// Without a menu the mentor is not remembered, so it has to be set again once the views are there.
void ProgramWindowEnvironment::setRadialMenuActiveMentor(const MentorInfoRef& mentor)
{
    if (RadialMenuController* menu = m_contentView ? m_contentView->radialMenuController() : nullptr)
        menu->activeMentor = mentor;
}

void ProgramWindowEnvironment::attachProgressIndicator()
{
    if (m_contentView)
        m_contentView->attachOverlay(m_progressIndicator);
}

void ProgramWindowEnvironment::detachProgressIndicator()
{
    if (m_contentView)
        m_contentView->detachOverlay(m_progressIndicator);
}

void ProgramWindowEnvironment::attachDownloadOverlay()
{
    if (m_contentView)
        m_contentView->attachOverlay(m_downloadOverlay);
}

void ProgramWindowEnvironment::detachDownloadOverlay()
{
    if (m_contentView)
        m_contentView->detachOverlay(m_downloadOverlay);
}

void ProgramWindowEnvironment::showContainerInfoTemporarily()
{
    if (m_contentView)
        m_contentView->showContainerInfoTemporarily();
}

void ProgramWindowEnvironment::toggleWindowMode()
{
    if (m_contentView)
        m_contentView->toggleWindowMode();
}

bool ProgramWindowEnvironment::isPanelInteractive(const QPoint& point) const
{
    return m_contentView && m_contentView->isPanelInteractive(point);
}

void ProgramWindowEnvironment::showAttachmentsPopover(
    QWidget* anchor, std::optional<MentorViewController::Activity> activity)
{
    // The anchor is required as well as the manager. The MIME list covers images of any subtype,
    // such as image/png, and PDF documents.
    if (m_attachments && anchor)
        m_attachments->show(anchor, { QStringLiteral("image/*"), QStringLiteral("application/pdf") }, activity);
}

void ProgramWindowEnvironment::closeAttachmentsPopover()
{
    if (m_attachments)
        m_attachments->close();
}

// None of these lambdas captures anything, so the services can outlive the window that asked for
// them. The shared managers are looked up at each call.
LiveSessionServices ProgramWindowEnvironment::liveSessionServices()
{
    LiveSessionServices services;
    services.makeLiveClient = [](MentorInfoRef mentor, live::LoggingOptions options) {
        KalvoLiveAPIClient::Services client;
        client.negotiateLiveWebSocket
            = [](MentorInfoRef forMentor, platform::CancelToken) { return negotiate(std::move(forMentor)); };
        // Activity in the conversation counts as use of the program. Passing true also ends idle
        // mode if it is active, and the restart then begins a new countdown; in the opposite order
        // the timer would be left stopped.
        client.conversationActivity = [] {
            IdleModeObserver::shared().stopIdleTimer(true);
            IdleModeObserver::shared().restartIdleTimer();
        };
        return std::make_shared<KalvoLiveAPIClient>(std::move(mentor), options, std::move(client));
    };
    services.fetchWidgetURL
        = [](QString query, live::FunctionResponseInfo::SearchKind kind, platform::CancelToken token) {
              using Kind = MentorAPIManager::FunctionSearchKind;
              // Video and map searches have their own kinds and everything else becomes a web
              // search, so a kind added later would be treated as web until it gets a branch here.
              const Kind searchKind = kind == live::FunctionResponseInfo::SearchKind::youtube ? Kind::youtube
                  : kind == live::FunctionResponseInfo::SearchKind::map                       ? Kind::map
                                                                                              : Kind::web;
              return MentorAPIManager::shared().fetchWidgetURL(std::move(query), searchKind, std::move(token));
          };
    services.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // Reads what the manager holds at the time of the call and starts no fetch; loading is the
    // separate service below.
    services.azureCredentials = [] { return CloudKitManager::shared().azureCredentials; };
    services.loadAzureCredentials = [](platform::CancelToken token) { return loadCredentials(std::move(token)); };
    services.streamArtifacts = [](MentorInfoRef mentor, QString socketID) {
        return MentorAPIManager::shared().streamArtifacts(std::move(mentor), std::move(socketID));
    };
    services.makeTextOutputWindow = [](const QString& title) { return TextOutputWindowController::show(title); };
    services.presentAlert = [](const Alert& alert, std::function<void(int)> completion) {
        // No window is known here, so the alert has no parent and is forced, whereas the member
        // presentAlert uses the companion window and leaves the choice of force to its caller.
        alert.present(nullptr, true, std::move(completion));
    };
    return services;
}

} // namespace kalvo

/*
 * Stands in for the program around the mentor window in tests: the environment, the hosting
 * window, the avatar player and the audio graph are replaced by objects that note what they are
 * asked and answer from fields the test sets. A test fills those fields, drives a controller, then
 * compares the text lines RecordingEnvironment gathered, where order and repeats count. The player
 * keeps counters and lists instead of lines. The helpers at the end build companions with or
 * without an avatar cache, and recordPanel() writes panel changes into a list of the caller's
 * choice, so they can be interleaved with the environment's effects.
 */
#pragma once

#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/audio/tests/FakeAudioGraph.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "KalvoCompanion/window/LiveMentorViewController.h"
#include "KalvoCompanion/window/MentorLiveSession.h"
#include "KalvoCompanion/window/MentorWindowEnvironment.h"

#include <QFile>
#include <QStringList>

#include <memory>
#include <ostream>

// Readable failure messages for text lists.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace kalvo::testing {

// Writes every effect the controller asks of the program as one short line.
class RecordingEnvironment : public MentorWindowEnvironment {
public:
    // The lines that take() hands over and clears. A bool put in through arg() prints as 1 or 0,
    // so a forced alert ends in "force=1".
    QStringList effects;
    bool caller = false;
    // Changed by the test alone: endCall() writes "call:end" but leaves this state as it was, so a
    // test that needs the call to be over must set it.
    CallState state = CallState::idle;
    bool hovering = false;
    bool ringback = false;
    std::map<QString, PresenceStatus> remoteStatuses;
    // A fixed time that now() returns unchanged. Time passes only when a test assigns a later
    // value, which keeps the durations worked out from it exact.
    QDateTime clock = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    // While this is empty, makeSessionSocket() returns null, so a test that needs a session socket
    // must set it before the session starts.
    std::function<std::unique_ptr<SessionSocketIOClient>()> socketFactory;
    // Each alert is kept with its completion, which is not called here. The test plays the user's
    // answer by calling the stored function with a number.
    std::vector<std::pair<Alert, std::function<void(int)>>> alerts;
    CompanionMenuViewModel::Dependencies menuState;
    CompanionMenuActions menuActions;

    void setOwnStatus(PresenceStatus status) override { effects << "status:" + presenceLabel(status); }
    std::optional<PresenceStatus> remoteStatus(const QString& userId) const override
    {
        // A user without an entry gives nullopt, which stays distinct from any real status. Using
        // find() also avoids adding an entry, which operator[] would do.
        auto found = remoteStatuses.find(userId);
        return found == remoteStatuses.end() ? std::nullopt : std::optional(found->second);
    }
    void enableSleepPrevention(const QString& reason) override { effects << "sleep:on " + reason; }
    CompanionMenuViewModel::Dependencies companionMenuState() override { return menuState; }
    CompanionMenuActions companionMenuActions() override { return menuActions; }
    void disableSleepPrevention() override { effects << "sleep:off"; }
    void startIdleObserver() override { effects << "idle:start"; }
    void stopIdleObserver() override { effects << "idle:stop"; }
    void stopIdleTimer(bool deactivating) override { effects << QStringLiteral("idle:stopTimer %1").arg(deactivating); }
    void restartIdleTimer() override { effects << "idle:restartTimer"; }
    void setIdleModeActive(bool active) override { effects << QStringLiteral("idle:active %1").arg(active); }
    // Screen capture: a provider that reports what it is asked and delivers frames on demand.
    class CaptureProvider : public ContentCaptureManager::ContentProvider {
    public:
        // The list belongs to the environment and is held by reference, so a provider must not be
        // used after its environment is gone.
        explicit CaptureProvider(QStringList& effects)
            : m_effects(effects)
        {
        }
        ContentCaptureManager::ContentType contentType() const override
        {
            return ContentCaptureManager::ContentType::screen;
        }
        void setDelegate(std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> delegate) override
        {
            m_delegate = std::move(delegate);
        }
        ContentCaptureManager::State state() const override { return m_state; }
        void startCapture() override { report("capture:start", ContentCaptureManager::State::capturing); }
        void stopCapture() override { report("capture:stop", ContentCaptureManager::State::finished); }
        void deliver(const platform::PixelBufferRef& frame)
        {
            // Frames go out on the caller's thread before deliver() returns, whatever the capture
            // state is. If the delegate has already gone, the frame is dropped.
            if (auto delegate = m_delegate.lock())
                delegate->contentProvider(*this, frame);
        }

    private:
        void report(const char* effect, ContentCaptureManager::State::Kind kind)
        {
            // The line is written and the state changed before the delegate is told. A delegate
            // that reads state() from inside the callback therefore sees the new state, and
            // effects it causes come after the capture line.
            m_effects << effect;
            m_state.kind = kind;
            if (auto delegate = m_delegate.lock())
                delegate->contentProvider(*this, m_state);
        }
        QStringList& m_effects;
        ContentCaptureManager::State m_state;
        std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> m_delegate;
    };
    // Weak, so the test does not keep a provider alive that the manager has let go. It points at
    // the provider made last, and lock() gives null before the first one is made.
    std::weak_ptr<CaptureProvider> captureProvider;
    std::shared_ptr<ContentCaptureManager> makeContentCaptureManager() override
    {
        // The requested content type is ignored and a screen provider is made each time. The
        // lambda captures the environment, which must therefore outlive the manager's use of it.
        return ContentCaptureManager::create([this](ContentCaptureManager::ContentType) {
            auto provider = std::make_shared<CaptureProvider>(effects);
            captureProvider = provider;
            return provider;
        });
    }
    bool isHoveringOverRelevantView() const override { return hovering; }
    void showRadialMenu() override { effects << "radial:show"; }
    void hideRadialMenu() override { effects << "radial:hide"; }
    bool isCaller() const override { return caller; }
    CallState callState() const override { return state; }
    void endCall() override { effects << "call:end"; }
    void closeIncomingCallWindow(IncomingCallResult result) override
    {
        // Results other than decline all end up as "incoming:close declinedByRemote".
        effects << (result == IncomingCallResult::decline ? "incoming:close decline"
                                                          : "incoming:close declinedByRemote");
    }
    void attachCallOutputView() override { effects << "output:attach"; }
    bool detachCallOutputView() override
    {
        // Reports success without looking at callOutputView, so the caller takes its path for a
        // view that was detached.
        effects << "output:detach";
        return true;
    }
    void startRingbackSound() override
    {
        // Unlike the incoming call sound, the ringback flag follows the start and stop calls, so
        // isRingbackSoundActive() answers according to what the controller did last.
        ringback = true;
        effects << "ringback:start";
    }
    void stopRingbackSound() override
    {
        ringback = false;
        effects << "ringback:stop";
    }
    bool isRingbackSoundActive() const override { return ringback; }
    void startIncomingCallSound() override { effects << "incomingSound:start"; }
    void requestUserAttention() override { effects << "attention"; }
    void recordEvent(const QString& name, const MentorInfoRef& companion, std::optional<qint64> duration) override
    {
        // The line grows with what is known: with neither companion nor duration it is just
        // "event:<name>". A companion adds four fields, and one without a slug is written as
        // "companion_slug=Unknown".
        QStringList parts { "event:" + name };
        if (companion) {
            const auto& details = companion->details;
            parts << "companion_id=" + details.mentorId << "companion_slug=" + details.slug.value_or("Unknown")
                  << QStringLiteral("is_digital_twin=%1").arg(details.userId.has_value() ? "true" : "false")
                  << QStringLiteral("is_my_digital_twin=%1")
                         .arg(companion->isMyDigitalTwin(signedInUserId()) ? "true" : "false");
        }
        // Tests presence, not value: a session of zero length still adds "session_duration=0".
        if (duration)
            parts << QStringLiteral("session_duration=%1").arg(*duration);
        effects << parts.join(' ');
    }
    void deminiaturizeWindow() override { effects << "window:deminiaturize"; }
    void queueDownload(const MentorInfoRef& mentor, bool prioritize) override
    {
        // Only downloads that are not prioritised get the suffix: "download:m-1" against
        // "download:m-1 later".
        effects << "download:" + mentor->id() + (prioritize ? "" : " later");
    }
    void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion) override
    {
        effects << QStringLiteral("alert:%1|%2|force=%3").arg(alert.messageText, alert.informativeText).arg(force);
        alerts.emplace_back(alert, std::move(completion));
    }
    std::unique_ptr<SessionSocketIOClient> makeSessionSocket() override
    {
        return socketFactory ? socketFactory() : nullptr;
    }
    // Nullopt stands for nobody signed in. recordEvent() passes this to isMyDigitalTwin() to fill
    // in the last companion field.
    std::optional<QString> signedInUser;
    std::optional<QString> signedInUserId() const { return signedInUser; }
    QDateTime now() const override { return clock; }

    // Uploads: the path given and whether the file was there then.
    QStringList uploads;
    QCoro::Task<QString> uploadFile(QString path, platform::CancelToken) override
    {
        uploads << path + (QFile::exists(path) ? "" : " (missing)");
        // The path was added first, so the count includes this upload: the first call returns
        // "upload-1", the second "upload-2". Clearing `uploads` between calls would make the ids
        // repeat.
        co_return QStringLiteral("upload-%1").arg(uploads.size());
    }

    MentorInfoList cached;
    MentorInfoRef current;
    std::map<QString, MentorInfoRef> backend;
    // Changed by the test alone: showRadialMenu() and hideRadialMenu() write their lines without
    // touching it.
    bool radialHidden = true;
    MentorInfoRef currentMentor() const override { return current; }
    MentorInfoList cachedMentors() const override { return cached; }
    void setCurrentMentor(const MentorInfoRef& mentor) override
    {
        // The companion is stored before its line is written, and currentMentor() returns it from
        // then on. It must not be null, since its id goes into the line.
        current = mentor;
        effects << "current:" + mentor->id();
    }
    QCoro::Task<MentorInfoRef> fetchMentor(QString id) override
    {
        // Only companions placed in `backend` can be fetched. Any other id throws the 404 error,
        // which reaches the caller when it awaits the task; this is how a test plays a failed
        // fetch.
        auto found = backend.find(id);
        if (found == backend.end())
            throw platform::ErrorException({ "backend", 404, "not found" });
        co_return found->second;
    }
    void startCall(const MentorInfoRef& mentor) override { effects << "startCall:" + mentor->id(); }
    bool isRadialMenuHidden() const override { return radialHidden; }

    void attachProgressIndicator() override { effects << "progress:attach"; }
    void detachProgressIndicator() override { effects << "progress:detach"; }
    void attachDownloadOverlay() override { effects << "overlay:attach"; }
    void detachDownloadOverlay() override { effects << "overlay:detach"; }
    // Held weakly, so registering a listener does not prolong its life. An expired entry stays in
    // the list, so lock() must be checked before a listener is used.
    std::vector<std::weak_ptr<MentorDownloadManager::DownloadProgressListener>> listeners;
    void addDownloadListener(const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>& listener) override
    {
        listeners.push_back(listener);
    }
    // Nullopt and an empty list are different answers: no list at all, as against a list without
    // favorites.
    std::optional<QStringList> favorites;
    QCoro::Task<std::optional<QStringList>> favoriteCompanionIdentifiers() override { co_return favorites; }
    std::optional<VeyraDevice::Version> veyra;
    std::optional<VeyraDevice::Version> firstVeyraDeviceVersion() const override { return veyra; }
    void prepareAvatarDepthPipeline() override { effects << "depth:prepare"; }
    void setCallMicrophoneEnabled(bool enabled) override { effects << QStringLiteral("callMic:%1").arg(enabled); }
    void toggleLocalVideo() override { effects << "camera:toggle"; }

    // Effects that few tests follow (presence, the name box, the radial menu's companion, the
    // call's video, the window's position and mode, the panel's popovers), kept apart so that
    // `effects` stays the list most tests compare whole.
    QStringList quietEffects;
    // Set by the test alone: startIncomingCallSound() writes a line but does not turn this on.
    bool incomingCallSound = false;
    // Independent of attachCallOutputView() and detachCallOutputView(), which only write lines.
    // The test chooses what hasCallOutputView() answers.
    bool callOutputView = false;
    bool externalMentors = false;
    bool panelInteractive = false;
    std::optional<QImage> preview;
    MentorWindowSources windowSources;
    bool isIncomingCallSoundActive() const override { return incomingCallSound; }
    void removeDownloadListener(const MentorDownloadManager::DownloadProgressListener* listener) override
    {
        // Matches by address, and erases every entry for that listener if it was added more than
        // once.
        std::erase_if(listeners, [listener](const auto& held) { return held.lock().get() == listener; });
    }
    QCoro::Task<std::optional<QImage>> previewImage(QUrl url) override
    {
        quietEffects << "preview:" + url.toString();
        co_return preview;
    }
    void showContainerInfoTemporarily() override { quietEffects << "containerInfo:show"; }
    void setRadialMenuActiveMentor(const MentorInfoRef& mentor) override
    {
        // Null is a valid argument here and is written as "radial:active none".
        quietEffects << "radial:active " + (mentor ? mentor->id() : QStringLiteral("none"));
    }
    MentorWindowSources sources() override { return windowSources; }
    WebRTCManager* rtcManager() override { return nullptr; }
    void startPresence() override { quietEffects << "presence:start"; }
    void updateRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses) override
    {
        quietEffects << QStringLiteral("remoteStatuses:%1").arg(statuses.size());
    }
    void subscribeToFavoriteStatuses() override { quietEffects << "favorites:subscribe"; }
    bool hasExternalMentors() const override { return externalMentors; }
    void selectFirstExternalMentor() override { quietEffects << "external:selectFirst"; }
    bool hasCallOutputView() const override { return callOutputView; }
    void setLocalVideoHidden(bool hidden) override
    {
        quietEffects << QStringLiteral("localVideo:hidden %1").arg(hidden);
    }
    void setRemoteVideoHidden(bool hidden) override
    {
        quietEffects << QStringLiteral("remoteVideo:hidden %1").arg(hidden);
    }
    void setRemoteAudioDisabledIcon(bool displays, WindowMode) override
    {
        quietEffects << QStringLiteral("remoteAudioIcon:%1").arg(displays);
    }
    void storeWindowPosition(const QPointF& origin) override
    {
        quietEffects << QStringLiteral("position:%1,%2").arg(origin.x()).arg(origin.y());
    }
    void toggleWindowMode() override { quietEffects << "windowMode:toggle"; }
    bool isPanelInteractive(const QPoint&) const override { return panelInteractive; }
    void showContactsWindow() override { quietEffects << "contacts"; }
    void showAttachmentsPopover(QWidget*, std::optional<MentorViewController::Activity> activity) override
    {
        quietEffects << "attachments:show " + (activity ? ActivityTransitions::toString(*activity) : "none");
    }
    void closeAttachmentsPopover() override { quietEffects << "attachments:close"; }

    // Returns the lines so far and leaves the list empty, so the next comparison covers only what
    // happened since. Tests also call it just to discard set-up effects. `quietEffects` is not
    // cleared and keeps growing across calls.
    QStringList take() { return std::exchange(effects, {}); }
};

// The window a feature controller serves, when it is used without the window's activity core.
class StubWindow : public MentorViewController {
public:
    // The test sets this directly to put the window into an activity; nothing in this class
    // changes it.
    Activity current = Activity::idle;
    QWidget* shownView = nullptr;
    QWidget* view() const override { return shownView; }
    MentorContentView* contentView() const override { return nullptr; }
    Activity activity() const override { return current; }
    QObject* navigationController() const override { return nullptr; }
    QObject* buttonsController() const override { return nullptr; }
    bool isEmbedded() const override { return false; }
    void performMentorAction(const MentorRowAction&) override { }
    // Finishes without suspending, so a caller awaiting it goes straight on.
    QCoro::Task<> performCallAction(QString, bool) override { co_return; }
};

// The avatar player as the session drives it.
class RecordingPlayer : public AvatarPlayback {
public:
    // The sum of the frames of all buffers, not the number of buffers: two buffers of 160 frames
    // give 320.
    int appendedFrames = 0;
    int silences = 0;
    int stops = 0;
    bool paused = false;
    // Turned on by a successful play(). A test can also set it by hand to claim a cache without
    // providing one, in which case currentCache() still returns null.
    bool cache = false;
    int resumes = 0;

    void appendAudio(const platform::PcmBuffer& buffer) override { appendedFrames += int(buffer.frameLength()); }
    void appendSilence() override { ++silences; }
    void stopSpeaking() override { ++stops; }
    void pause() override { paused = true; }
    bool isPaused() const override { return paused; }
    bool hasCache() const override { return cache; }
    void resume() override
    {
        paused = false;
        // Counts each call, even when the player was not paused.
        ++resumes;
    }
    // The caches played, by directory; a cache in `unplayable` fails.
    QStringList played;
    QStringList prepared;
    QStringList unplayable;
    int releases = 0;
    std::shared_ptr<AvatarCache> shown;
    bool play(const std::shared_ptr<AvatarCache>& played_) override
    {
        // Noted before the check, so a failed attempt also appears in `played`. A failure returns
        // with `shown`, `cache` and `paused` untouched: the earlier cache stays current.
        played << played_->directory;
        if (unplayable.contains(played_->directory))
            return false;
        shown = played_;
        cache = true;
        paused = false;
        return true;
    }
    void prepareHDInference(const std::shared_ptr<AvatarCache>& forCache) override { prepared << forCache->directory; }
    // Only counts the call; `shown` and `cache` keep their values afterwards.
    void releaseResources() override { ++releases; }
    std::shared_ptr<AvatarCache> currentCache() const override { return shown; }
};

// An audio engine over a scripted graph; `graph` is the graph of the latest set-up.
struct FakeEngine {
    // The same counters go to each graph made, so the totals carry on when the engine builds a new
    // graph.
    std::shared_ptr<FakeAudioGraph::Counters> counters = std::make_shared<FakeAudioGraph::Counters>();
    // Not owned: the graph belongs to whoever called the factory. Null until the first set-up,
    // replaced at each later one, and valid only while that graph lives.
    FakeAudioGraph* graph = nullptr;
    std::unique_ptr<AudioEngine> engine;
    bool microphoneAllowed = true;

    FakeEngine()
    {
        // Both lambdas capture `this`, so the FakeEngine must stay where it was built for as long
        // as the engine is in use. `microphoneAllowed` is read when permission is asked for, so a
        // test can change it after construction.
        engine = std::make_unique<AudioEngine>(
            [this] {
                auto made = std::make_unique<FakeAudioGraph>(counters, 16000);
                graph = made.get();
                return made;
            },
            [this]() -> QCoro::Task<bool> { co_return microphoneAllowed; });
    }
};

// Companions made here differ only in id and user id. Passing a user id makes recordEvent() report
// "is_digital_twin=true".
inline MentorInfoRef makeMentor(const QString& id, std::optional<QString> userId = std::nullopt)
{
    Mentor details;
    details.mentorId = id;
    details.firstName = QStringLiteral("Ada");
    details.lastName = QStringLiteral("Lovelace");
    details.userId = std::move(userId);
    details.slug = QStringLiteral("ada");
    return std::make_shared<MentorInfo>(details);
}

// The same companion with a cache in the user caches folder; valid only when `prepared` (its
// frames written).
inline MentorInfoRef withCache(const MentorInfoRef& mentor, const QString& directory,
    AvatarCache::PreparationState state = AvatarCache::PreparationState::finished, bool prepared = false)
{
    // The first object serves to learn where the cache lies. When frames are wanted they are
    // written there, and the cache is created again so that it starts out with the files in place.
    auto cache = AvatarCache::create(directory).value();
    if (prepared) {
        testing_support::writeLipSyncCache(cache->cacheURL, 2);
        cache = AvatarCache::create(directory).value();
    }
    // Set after the possible second create(), which replaces the object; set earlier, the state
    // would be lost with the first one.
    cache->preparationState = state;
    // A new companion with the same details is returned; the one passed in keeps its own cache
    // state.
    return std::make_shared<MentorInfo>(mentor->details, cache, std::nullopt, false, std::nullopt);
}

// Writes every panel layout the controller sets as "panel:<mode>" (and, with `people`, every person
// it shows as "person:<status>") into `effects`, in order, repeats included.
inline std::vector<platform::Subscription> recordPanel(
    const LiveMentorViewController& controller, QStringList& effects, bool people = false)
{
    using Kind = CompanionButtonsController::Mode::Kind;
    // The handlers hold `effects` by reference, so the list must outlive the returned
    // subscriptions.
    std::vector<platform::Subscription> subscriptions;
    subscriptions.push_back(controller.buttonsController()->currentMode.subscribeWillChange(
        [&effects](const CompanionButtonsController::Mode& mode) {
            // Indexed by the numeric value of the kind, so the names must stay in the order of the
            // enumerators. Only the initial mode carries the "real=" suffix; a session is plain
            // "panel:mentorSession".
            static const char* const names[] = { "initial", "mentorSession", "webRTCCall" };
            effects << QStringLiteral("panel:%1%2")
                           .arg(QLatin1String(names[int(mode.kind)]),
                               mode.kind == Kind::initial ? QStringLiteral(" real=%1").arg(mode.isRealUser)
                                                          : QString());
        },
        platform::Delivery::immediate));
    if (people)
        subscriptions.push_back(controller.navigationController()->userInfo.subscribeWillChange(
            [&effects](const std::shared_ptr<UserInfoModel>& person) {
                // A missing person and a person without a status both give "person:none".
                effects << "person:"
                        + (person && person->status ? presenceLabel(*person->status) : QStringLiteral("none"));
            },
            platform::Delivery::immediate));
    return subscriptions;
}

} // namespace kalvo::testing

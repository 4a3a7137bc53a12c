#pragma once

#include "KalvoCompanion/account/backend/BackendRecords.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/sessions/AzureCredentials.h"
#include "KalvoCompanion/sessions/FunctionResponseInfo.h"
#include "KalvoCompanion/sessions/KalvoLiveAPIClient.h"
#include "KalvoCompanion/sessions/OpenAIAPIClient.h"
#include "KalvoCompanion/sessions/RealtimeAPIClient.h"
#include "KalvoCompanion/shell/Alert.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"
#include "platform/media/PcmBuffer.h"

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// What the live session needs of the lip-synced avatar player. Called on the main thread; the
// player does its own work on its update queue.
class AvatarPlayback {
public:
    virtual ~AvatarPlayback() = default;
    // Lip-sync format: 16 kHz mono floats; marks the player speaking.
    virtual void appendAudio(const platform::PcmBuffer& buffer) = 0;
    // A tail of 4800 zero samples.
    virtual void appendSilence() = 0;
    virtual void stopSpeaking() = 0;
    // How much longer a run of the companion's voice, heard `voiceLatency` after it is played and
    // held `heldFor` since its speech arrived, should wait for the lips to move with it (see
    // AvatarPlayer::voiceDelay).
    virtual std::chrono::milliseconds voiceDelay(
        std::chrono::milliseconds /*voiceLatency*/, std::chrono::milliseconds /*heldFor*/) const
    {
        return {};
    }
    virtual void pause() = 0;
    virtual bool isPaused() const = 0;
    virtual bool hasCache() const = 0;
    // Clears the paused flag and restarts the 40 ms frame clock.
    virtual void resume() = 0;

    // Shows the cache's frames (unless already shown) and resumes; false when it cannot.
    virtual bool play(const std::shared_ptr<AvatarCache>& cache) = 0;
    // Readies lip sync for the cache in the background.
    virtual void prepareHDInference(const std::shared_ptr<AvatarCache>& cache) = 0;
    // Lets go of lip sync and the depth pipeline.
    virtual void releaseResources() = 0;
    // The cache whose frames are shown, if any.
    virtual std::shared_ptr<AvatarCache> currentCache() const = 0;
};

// One text output window: a Markdown view that streams an answer and can be closed by the user.
class TextOutputWindow {
public:
    virtual ~TextOutputWindow() = default;
    virtual QString text() const = 0;
    // Sets the whole text and renders it.
    virtual void setText(const QString& text) = 0;
    virtual void setDisableControls(bool disable) = 0;
    virtual bool disableControls() const = 0;
    // Runs once when the user closes the window.
    virtual void setOnClose(std::function<void()> onClose) = 0;
    // Closes the window without telling its onClose.
    virtual void closeWindow() = 0;
};

// The services the live session calls; the program gives the real ones, tests give local peers.
struct LiveSessionServices {
    // A fresh live client for the companion (not yet connecting).
    std::function<std::shared_ptr<KalvoLiveAPIClient>(MentorInfoRef mentor, live::LoggingOptions options)>
        makeLiveClient;
    // Sessions over the realtime speech service instead: a fresh client for the companion and the
    // companion's prompt, which configures each session. The program leaves them empty: every
    // session runs over the product's live client.
    struct Realtime {
        std::function<std::shared_ptr<RealtimeAPIClient>(MentorInfoRef mentor, live::LoggingOptions options)>
            makeClient;
        std::function<QCoro::Task<QString>(MentorInfoRef mentor, platform::CancelToken token)> fetchPrompt;
    };
    Realtime realtime;
    // The backend's widget search.
    std::function<QCoro::Task<QUrl>(
        QString query, live::FunctionResponseInfo::SearchKind kind, platform::CancelToken token)>
        fetchWidgetURL;
    // Opens a page in the user's browser.
    std::function<void(const QUrl& url)> openURL;
    // The chat-completions credentials as loaded so far.
    std::function<std::optional<AzureCredentials>()> azureCredentials;
    // Loads them (three attempts); throws when they cannot be loaded.
    std::function<QCoro::Task<>(platform::CancelToken token)> loadAzureCredentials;
    // How the writer's chat client reaches its service (HTTP client, retry pauses).
    OpenAIAPIClient::Options chatOptions;
    // The backend's canvas of the session.
    std::function<platform::Channel<ArtifactResponse>(MentorInfoRef mentor, QString socketID)> streamArtifacts;
    // Opens a new, shown text output window with the title.
    std::function<std::shared_ptr<TextOutputWindow>(const QString& title)> makeTextOutputWindow;
    // Shows an alert and calls back with the response once the user dismissed it.
    std::function<void(const Alert& alert, std::function<void(int)> completion)> presentAlert;
};

} // namespace kalvo

#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/interfaces/MentorStopReason.h"
#include "KalvoCompanion/sessions/KalvoLiveAPIClient.h"
#include "KalvoCompanion/sessions/RealtimeAPIClient.h"
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "LiveSessionServices.h"
#include "platform/core/Async.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kalvo {

class AudioEngine;
class CompanionButtonsController;

QString toString(MentorStopReason reason);

// The companion window content view's live conversation: it runs one live client per session,
// plays its speech through the audio engine and the avatar, answers its function calls and
// streams texts into the text output window. Main thread only, except the microphone handler.
class MentorLiveSession {
public:
    using StopReason = MentorStopReason;
    using TranscriptRole = SessionSocketIOClient::ScriptUpdate::Role;
    // (output sent to the model, instruction the companion speaks)
    using FunctionAnswer = std::pair<QString, QString>;

    static inline const QString writerPromptTemplate = QStringLiteral(
        "You are a professional Writer Assistant. Write a content of type 'CONTENT_TYPE' and length 'LENGTH' on "
        "topic 'TOPIC', targeted for audience 'AUDIENCE'. Ensure the style, tone, and complexity are appropriate "
        "for the specified audience and content type. Unless the length is very specific, treat it in range, "
        "typical for the given type of content: what's considered short for a blog post may be different for an "
        "article.");

    // `audioEngine` defaults to the shared engine, looked up when a session first needs it.
    explicit MentorLiveSession(LiveSessionServices services, AudioEngine* audioEngine = nullptr);
    ~MentorLiveSession();
    MentorLiveSession(const MentorLiveSession&) = delete;
    MentorLiveSession& operator=(const MentorLiveSession&) = delete;

    AudioEngine& audioEngine();
    LiveSessionServices& services() { return m_services; }

    // The companion shown, and the session socket's id that canvas generation needs.
    MentorInfoRef mentor;
    std::optional<QString> sessionSocketID;
    AvatarPlayback* playerView = nullptr;
    // The panel's buttons: the session keeps the mute button still while it holds the microphone.
    CompanionButtonsController* buttonsController = nullptr;
    // The microphone's mute: while set, captured blocks never leave the machine.
    std::atomic<bool> isVoiceProcessingInputMuted { false };

    std::function<void()> onApiClientConnect;
    std::function<void(std::exception_ptr)> onConnectionError;
    std::function<void(const QString& text, TranscriptRole role, const QString& mentorId)> onUpdateTranscript;
    std::function<void(bool)> onCanvasGenerationStateChanged;

    const std::shared_ptr<KalvoLiveAPIClient>& kalvoLiveAPIClient() const { return m_kalvoLiveAPIClient; }
    // The realtime service's client of the current session, when the session runs over it.
    const std::shared_ptr<RealtimeAPIClient>& realtimeAPIClient() const { return m_realtimeAPIClient; }
    platform::TaskHandle& connectionTask() { return m_connectionTask; }
    platform::TaskHandle& generationTask() { return m_generationTask; }
    const std::shared_ptr<TextOutputWindow>& generationWindow() const { return m_generationWindow; }

    // Cancels the running session task and starts a new session for the companion.
    void restartLiveSession(MentorInfoRef sessionMentor);
    // One whole session; returns when the stream ends, on cancellation, or after a failure.
    QCoro::Task<> startLiveSession(platform::CancelToken token, MentorInfoRef sessionMentor);
    void stopLiveSession(StopReason reason);
    // Drops the companion's current answer.
    QCoro::Task<> interruptAssistant();
    // On the capture thread.
    void handleMicrophoneBuffer(platform::PcmBuffer& buffer);

    // Function calls.
    QCoro::Task<> answerFunctionCall(platform::CancelToken token, std::shared_ptr<KalvoLiveAPIClient> client,
        std::shared_ptr<const live::FunctionResponseInfo> call);
    QCoro::Task<FunctionAnswer> generateTextContent(
        platform::CancelToken token, std::shared_ptr<const live::FunctionResponseInfo> call);
    QCoro::Task<FunctionAnswer> performSearch(
        platform::CancelToken token, std::shared_ptr<const live::FunctionResponseInfo> call);
    // Each word's first letter upper case, the rest lower case.
    static QString capitalized(const QString& text);
    static QString writerPrompt(
        const QString& topic, const QString& contentType, const QString& audience, const QString& length);

    // Text output window and canvas.
    void showTextOutputWindow(const QString& title);
    void appendToTextOutput(const QString& piece);
    void finishTextOutput(const std::optional<QString>& text);
    void closeTextOutput();
    void generateCanvas();

private:
    QCoro::Task<> prepareAudioEngine(platform::CancelToken token);
    QCoro::Task<> handleStatusChange(
        platform::CancelToken token, std::shared_ptr<LiveAPIClient> client, MentorInfoRef sessionMentor);
    QCoro::Task<> configureRealtimeSession(
        platform::CancelToken token, std::shared_ptr<RealtimeAPIClient> client, MentorInfoRef sessionMentor);
    // The user talks over the companion: the realtime service drops its answer and the heard part.
    QCoro::Task<> cancelRealtimeResponse(std::shared_ptr<RealtimeAPIClient> client);
    QCoro::Task<> runEvents(
        platform::CancelToken token, std::shared_ptr<LiveAPIClient> client, MentorInfoRef sessionMentor);
    void handleSessionFailure(std::exception_ptr error);
    void setLiveClients(std::shared_ptr<KalvoLiveAPIClient> product, std::shared_ptr<RealtimeAPIClient> realtime);
    void disconnectLiveClients();
    QCoro::Task<> runCanvas(platform::CancelToken token, MentorInfoRef canvasMentor, QString socketID);

    LiveSessionServices m_services;
    AudioEngine* m_audioEngine;
    std::shared_ptr<KalvoLiveAPIClient> m_kalvoLiveAPIClient;
    std::shared_ptr<RealtimeAPIClient> m_realtimeAPIClient;
    // The copy the capture thread reads.
    mutable std::mutex m_tapClientMutex;
    std::shared_ptr<LiveAPIClient> m_tapClient;
    std::shared_ptr<TextOutputWindow> m_generationWindow;
    // Every text output window opened here that is still open, the current one among them: they
    // belong to the companion's window and close with it.
    std::vector<std::shared_ptr<TextOutputWindow>> m_textOutputWindows;
    platform::TaskHandle m_connectionTask;
    platform::TaskHandle m_generationTask;
    platform::Logger m_logger { "MentorContentView" };
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo

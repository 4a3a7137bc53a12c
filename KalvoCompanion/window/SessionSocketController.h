#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"
#include "MentorLiveSession.h"
#include "SessionSocketEnvironment.h"
#include "platform/core/Async.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>

namespace kalvo {

// The companion window's session socket and the user's presence. A voice session runs over the
// session socket: once it is connected the live session starts, file summaries reach the live
// conversation and transcripts go back; a lost socket offers to reconnect. Presence follows the
// call manager's signalling connection and goes out once the window is loaded. Main thread.
class SessionSocketController : public QObject {
public:
    // What it needs of the window: a new session in place of a lost one.
    struct Window {
        std::function<void(const MentorInfoRef& mentor)> reconnect;
    };

    // `session` may be null and outlives the controller; its transcripts and connection errors
    // come here.
    SessionSocketController(std::shared_ptr<SessionSocketEnvironment> environment, MentorLiveSession* session,
        Window hooks, QObject* parent = nullptr);
    ~SessionSocketController() override;

    SessionSocketIOClient* sessionSocket() const { return m_sessionSocket.get(); }
    bool isSessionSocketLoopRunning() const { return m_sessionSocketConnectionTask.isRunning(); }

    // A new session socket for the companion; the live session starts once it is connected.
    void connectSessionSocket(const MentorInfoRef& mentor);
    // Disconnects and forgets the socket, and stops its loop.
    void closeSessionSocket();
    void forwardTranscript(
        const QString& text, SessionSocketIOClient::ScriptUpdate::Role role, const QString& mentorId);
    // The live session could not connect: the alert names the companion and the cause.
    void showConnectionError(std::exception_ptr error);

    // Presence.
    void setOwnStatus(PresenceStatus status);
    // Starts the presence handler; one second later the user is announced online.
    void startPresence();
    // Connected: the user is available, or busy while in a session or a call; offline otherwise.
    void handleSignallingStatusChange(WebRTCSocketClient::Status status, bool isInSession);
    void forwardRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses);
    void handleOwnStatusChange(WebRTCSocketClient::User::Status status);
    void handleRemoteStatusesChange(const WebRTCSocketClient::StatusMap& statuses);

private:
    MentorInfoRef mentor() const { return m_session ? m_session->mentor : nullptr; }
    QCoro::Task<> runSessionSocket(platform::CancelToken token, MentorInfoRef mentor);
    void showDisconnectedAlert(const QString& informativeText, const MentorInfoRef& mentor);

    std::shared_ptr<SessionSocketEnvironment> m_environment;
    MentorLiveSession* m_session;
    Window m_hooks;
    std::unique_ptr<SessionSocketIOClient> m_sessionSocket;
    platform::TaskHandle m_sessionSocketConnectionTask;
    platform::Logger m_logger { "MentorViewController" };
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo

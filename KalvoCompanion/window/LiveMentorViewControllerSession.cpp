// g++ 12 reports a false "may be used uninitialized" inside the stream's hand-over of a variant
// holding a QString (only at -O2, only in this coroutine).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "KalvoCompanion/audio/AudioEngine.h"
#include "LiveMentorViewController.h"

#include <QStringList>

namespace kalvo {

// Routes the live session's events to this controller. Each callback holds an alive token, because
// the session may still call back after the controller has gone. The session gets a plain pointer
// to the buttons controller, which this object keeps owning.
void LiveMentorViewController::bindLiveSessionCallbacks()
{
    if (!m_session)
        return;
    auto alive = m_alive.token();
    m_session->buttonsController = m_buttonsController.get();
    m_session->onApiClientConnect = [this, alive] {
        if (!alive.expired())
            observeLiveClientStatus();
    };
    m_session->onUpdateTranscript
        = [this, alive](const QString& text, SessionSocketIOClient::ScriptUpdate::Role role, const QString& mentorId) {
              if (!alive.expired())
                  forwardTranscript(text, role, mentorId);
          };
    m_session->onConnectionError = [this, alive](std::exception_ptr error) {
        if (!alive.expired())
            showConnectionError(error);
    };
    m_session->onCanvasGenerationStateChanged = [this, alive](bool isGenerating) {
        if (!alive.expired())
            handleCanvasGenerationStateChange(isGenerating);
    };
}

void LiveMentorViewController::forwardTranscript(
    const QString& text, SessionSocketIOClient::ScriptUpdate::Role role, const QString& mentorId)
{
    // Transcript updates that come while no socket exists are dropped, not stored.
    if (m_sessionSocket)
        m_sessionSocket->updateTranscript(text, role, mentorId);
}

void LiveMentorViewController::observeLiveClientStatus()
{
    const auto client = m_session ? m_session->kalvoLiveAPIClient() : nullptr;
    if (!client) {
        // Assigning an empty subscription lets go of the previous client, so its later changes no
        // longer reach the button.
        m_apiClientSubscriber = {};
        return;
    }
    auto alive = m_alive.token();
    // The delivered status is ignored; updateShareScreenAvailability reads it from the session's
    // current client, which need not be the one subscribed to here.
    m_apiClientSubscriber = client->status.subscribe([this, alive](const live::Status&) {
        if (!alive.expired())
            updateShareScreenAvailability();
    });
}

void LiveMentorViewController::updateShareScreenAvailability()
{
    const auto client = m_session ? m_session->kalvoLiveAPIClient() : nullptr;
    // Sharing is offered only while a client exists and is ready, so no client counts as disabled.
    m_buttonsController->isShareScreenDisabled = !client || client->status.value() != live::Status::ready;
}

void LiveMentorViewController::handleCanvasGenerationStateChange(bool isGenerating)
{
    // Stopping first cancels an unlock left over from an earlier generation, which could otherwise
    // fire during the new one. The canvas is disabled at once, but its return goes through the
    // timer.
    m_canvasButtonUnlockTimer.stop();
    if (isGenerating)
        isCanvasEnabled = false;
    else
        m_canvasButtonUnlockTimer.start();
}

void LiveMentorViewController::startCompanionSession(QWidget*)
{
    const MentorInfoRef shown = mentor();
    if (!shown)
        return;
    // The activity is set before the connection is attempted, so the window already shows a
    // companion session while the socket is still connecting.
    setActivity(Activity::talkingToMentor);
    connectSessionSocket(shown);
}

void LiveMentorViewController::handleCallStateChange(CallState state)
{
    // The state's number is the index, so the names must stay in the order of CallState, and a new
    // state needs a name at its place.
    static const char* const names[] = { "idle", "calling", "negotiating", "connected", "terminating", "failed" };
    m_logger.logDebug(QStringLiteral("WebRTC STATE: %1").arg(QLatin1String(names[static_cast<int>(state)])));
    setActivity(activityFor(state));
    updateCameraSelection();
}

void LiveMentorViewController::setMicrophoneMuted(bool muted)
{
    if (m_session)
        m_session->isVoiceProcessingInputMuted = muted;
    m_buttonsController->isMuteSelected = muted;
    m_environment->recordEvent(QStringLiteral("regular_session_mute_btn_clicked"), nullptr, std::nullopt);
}

void LiveMentorViewController::toggleMicrophoneMute()
{
    // Unlike setMicrophoneMuted, this flips the session's own flag and then copies it to the
    // button. Without a session nothing changes, and no event is recorded.
    if (m_session)
        m_session->isVoiceProcessingInputMuted = !m_session->isVoiceProcessingInputMuted.load();
    syncMuteSelection();
}

void LiveMentorViewController::syncMuteSelection()
{
    if (m_session)
        m_buttonsController->isMuteSelected = m_session->isVoiceProcessingInputMuted.load();
}

void LiveMentorViewController::connectSessionSocket(const MentorInfoRef& companion)
{
    m_sessionSocketConnectionTask.start(
        [this](platform::CancelToken token, MentorInfoRef forMentor) { return runSessionSocket(token, forMentor); },
        companion);
}

// Runs one socket connection from creation to its end. Events are handled in a loop; the end of
// the stream, cancellation or the loss of the controller finishes it quietly, while an error leads
// to the disconnected alert. The companion is taken by value so that it survives the suspensions.
QCoro::Task<> LiveMentorViewController::runSessionSocket(platform::CancelToken token, MentorInfoRef companion)
{
    auto alive = m_alive.token();
    std::exception_ptr failure;
    try {
        // A task cancelled before it began stops here and creates no socket.
        token.checkCancelled();
        m_sessionSocket = m_environment->makeSessionSocket();
        if (!m_sessionSocket)
            throw SessionSocketIOClient::Failure(QStringLiteral("Failed to get credentials"));
        SessionSocketIOClient* socket = m_sessionSocket.get();
        // The stream is taken before connecting, so that it is there for the first events.
        const auto messages = socket->messages();
        socket->connect();
        while (true) {
            auto next = messages.next(token);
            std::optional<SessionSocketIOClient::ContinuationStreamEvents> event = co_await std::move(next);
            // Both the controller and the token are checked after the wait, before any member is
            // used.
            if (!event || alive.expired() || token.isCancelled())
                co_return;
            if (std::holds_alternative<SessionSocketIOClient::Connected>(*event)) {
                if (m_session) {
                    // The id is cleared first, so a socket that cannot supply one does not leave
                    // the previous connection's id in place. It must be set before the live
                    // session restarts.
                    m_session->sessionSocketID = std::nullopt;
                    if (m_sessionSocket && m_sessionSocket->socket())
                        m_session->sessionSocketID = m_sessionSocket->socket()->sid();
                    m_session->restartLiveSession(companion);
                }
            } else if (const auto* summary = std::get_if<SessionSocketIOClient::FileSummary>(&*event)) {
                const auto client = m_session ? m_session->kalvoLiveAPIClient() : nullptr;
                // A summary that arrives without a live client is skipped, and the loop goes on
                // with the next event.
                if (!client)
                    continue;
                auto sending = client->send(KalvoLiveAPIClient::ClientMessage::fileSummarySettings(summary->text));
                co_await std::move(sending);
                // Sending suspends as well, so the controller has to be checked again before the
                // loop returns to its members.
                if (alive.expired())
                    co_return;
            } else if (const auto* suggested = std::get_if<SessionSocketIOClient::SuggestedMentors>(&*event)) {
                QStringList quoted;
                for (const auto& name : suggested->mentors)
                    quoted << QLatin1Char('"') + name + QLatin1Char('"');
                m_logger.logDebug(QStringLiteral("suggestedMentors [%1]").arg(quoted.join(QStringLiteral(", "))));
            }
        }
    } catch (...) {
        // The exception is only stored here, so that one alive check can come before all the
        // handlers, which use the logger.
        failure = std::current_exception();
    }
    if (alive.expired())
        co_return;
    QString informativeText;
    try {
        // The loop above is left only by co_return or by an exception, so failure is set whenever
        // this line is reached.
        std::rethrow_exception(failure);
    } catch (const platform::CancellationError& error) {
        m_logger.logFault(
            QStringLiteral("sessionSocketConnectionTask CancellationError: %1").arg(QString::fromUtf8(error.what())));
        // Cancellation is a wanted end, so it is logged but shows no alert. Its handler stands
        // first so that a more general one cannot take it.
        co_return;
    } catch (const SessionSocketIOClient::SocketError& error) {
        m_logger.logFault(QStringLiteral("disconnected from socket: %1").arg(error.errorDescription));
        // Only a socket error supplies text for the user; the other errors go to the log, and the
        // alert appears with its title alone.
        informativeText = error.errorDescription;
    } catch (const platform::ErrorException& error) {
        m_logger.logFault(QStringLiteral("disconnected from socket: %1").arg(error.error().description()));
    } catch (const std::exception& error) {
        m_logger.logFault(QStringLiteral("disconnected from socket: %1").arg(QString::fromUtf8(error.what())));
    }
    showDisconnectedAlert(informativeText, companion);
}

void LiveMentorViewController::showDisconnectedAlert(const QString& informativeText, const MentorInfoRef& companion)
{
    Alert alert;
    alert.messageText = QStringLiteral("Disconnected from service.");
    alert.informativeText = informativeText;
    alert.buttons = { QStringLiteral("Reconnect") };
    auto alive = m_alive.token();
    // The alert has a single button, so its index is ignored. The companion is captured so that
    // the new session is with the same one, whatever is shown when the user answers.
    m_environment->presentAlert(alert, true, [this, alive, companion](int) {
        if (!alive.expired())
            reconnectSession(companion);
    });
}

void LiveMentorViewController::reconnectSession(const MentorInfoRef& companion)
{
    // The remains of the broken session must go first: the check below continues only if the
    // activity is idle after this call.
    stopSession(StopReason::finishingCompanionSession);
    // The new session is a session like the first: the window shows it as one. A call that
    // started meanwhile keeps the window to itself.
    if (m_activity != Activity::idle)
        return;
    setActivity(Activity::talkingToMentor);
    connectSessionSocket(companion);
}

} // namespace kalvo

/*
 * Shows generated text in output windows and runs the canvas generation that fills one.
 * m_textOutputWindows holds the open windows, while m_generationWindow is the one being written
 * to. A generation shows a window, appends pieces as they arrive and finishes it, which puts in
 * the final text and enables the controls. Closing a window cancels the generation task and clears
 * m_generationWindow, after which further pieces are dropped.
 */
#include "MentorLiveSession.h"

namespace kalvo {

void MentorLiveSession::showTextOutputWindow(const QString& title)
{
    if (!m_services.makeTextOutputWindow)
        return;
    // An earlier window is only forgotten: it stays on the screen as the user left it.
    auto window = m_services.makeTextOutputWindow(title);
    if (!window)
        return;
    auto alive = m_alive.token();
    // The raw pointer only identifies the entry to erase. An owning pointer captured in the
    // window's own callback would keep the window alive through itself.
    window->setOnClose([alive, this, closing = window.get()] {
        if (alive.expired())
            return;
        std::erase_if(m_textOutputWindows, [closing](const auto& open) { return open.get() == closing; });
        closeTextOutput();
    });
    m_textOutputWindows.push_back(window);
    m_generationWindow = window;
    window->setText(QString());
    // The controls stay disabled while text is streaming in; finishTextOutput or the end of a
    // failed canvas enables them.
    window->setDisableControls(true);
}

// Sets the whole text anew each time: "ab" followed by the piece "c" gives "abc".
void MentorLiveSession::appendToTextOutput(const QString& piece)
{
    if (m_generationWindow)
        m_generationWindow->setText(m_generationWindow->text() + piece);
}

// A given text replaces what was streamed; without one the streamed text stays and only the
// controls change.
void MentorLiveSession::finishTextOutput(const std::optional<QString>& text)
{
    if (!m_generationWindow)
        return;
    if (text)
        m_generationWindow->setText(*text);
    m_generationWindow->setDisableControls(false);
}

void MentorLiveSession::closeTextOutput()
{
    if (!m_generationWindow)
        return;
    m_generationTask.cancel();
    m_generationWindow.reset();
}

void MentorLiveSession::generateCanvas()
{
    // Comes before the check below, so a running generation is stopped even when a new one cannot
    // start.
    m_generationTask.cancel();
    if (!mentor || !sessionSocketID)
        return;
    if (onCanvasGenerationStateChanged)
        onCanvasGenerationStateChanged(true);
    // The mentor and the socket ID are passed by value, so the run keeps the ones it started with
    // if the members change while it is suspended.
    m_generationTask.start([this](platform::CancelToken token, MentorInfoRef canvasMentor,
                               QString socketID) { return runCanvas(token, canvasMentor, socketID); },
        mentor, *sessionSocketID);
}

// Streams the artifact into a new window. Token elements are appended as they come; any other kind
// carries the full text, which must not be empty and replaces the pieces at the end.
QCoro::Task<> MentorLiveSession::runCanvas(platform::CancelToken token, MentorInfoRef canvasMentor, QString socketID)
{
    auto alive = m_alive.token();
    QString fullText;
    std::exception_ptr failure;
    try {
        showTextOutputWindow(QStringLiteral("Canvas"));
        if (!m_services.streamArtifacts)
            throw platform::ErrorException({ QString(), 0, QStringLiteral("Could not generate artifact.") });
        const auto stream = m_services.streamArtifacts(canvasMentor, socketID);
        while (true) {
            auto next = stream.next(token);
            std::optional<ArtifactResponse> element = co_await std::move(next);
            if (alive.expired())
                co_return;
            if (!element)
                break;
            token.checkCancelled();
            if (element->kind == ArtifactResponse::Kind::token) {
                appendToTextOutput(element->text);
            } else {
                fullText = element->text;
                if (fullText.isEmpty())
                    throw platform::ErrorException({ QString(), 0, QStringLiteral("Could not generate artifact.") });
            }
        }
        finishTextOutput(fullText);
        if (onCanvasGenerationStateChanged)
            onCanvasGenerationStateChanged(false);
        co_return;
    } catch (...) {
        // Only stored here, because the alert below has to be awaited and a catch handler cannot
        // contain co_await.
        failure = std::current_exception();
    }

    bool cancelled = false;
    QString description;
    try {
        std::rethrow_exception(failure);
    } catch (const platform::CancellationError&) {
        // A cancelled run shows no alert, but it still reports the end of the generation below.
        cancelled = true;
    } catch (const platform::ErrorException& error) {
        // The error's own message is preferred; its general description stands in when the message
        // is empty.
        description = error.error().message.isEmpty() ? error.error().description() : error.error().message;
    } catch (const std::exception& error) {
        description = QString::fromUtf8(error.what());
    }
    if (!cancelled && m_services.presentAlert) {
        // The generation ends only once the user has seen what went wrong.
        platform::Channel<int> dismissed;
        Alert alert;
        alert.messageText = description;
        alert.buttons = { QStringLiteral("OK") };
        // The completion holds its own copy of the channel and sends the pressed button through
        // it, which wakes the wait below.
        m_services.presentAlert(alert, [dismissed](int response) { dismissed.send(response); });
        auto waiting = dismissed.next();
        co_await std::move(waiting);
        if (alive.expired())
            co_return;
    }
    if (onCanvasGenerationStateChanged)
        onCanvasGenerationStateChanged(false);
    // Unlike finishTextOutput with a text, this leaves the pieces streamed so far in the window.
    if (m_generationWindow)
        m_generationWindow->setDisableControls(false);
}

} // namespace kalvo

/*
 * Answers the function calls the live model makes during a session. answerFunctionCall picks a web
 * search or a text generation, and both hand back a FunctionAnswer whose first part goes to the
 * model as the call's output and whose second part is sent after it as an instruction to speak.
 * Both workers report trouble by throwing, and answerFunctionCall turns that into a failed output.
 * Generated text is streamed into the output window while it arrives. Work resumes after long
 * waits, so the workers test the session's alive token before touching members again.
 */
#include "KalvoCompanion/sessions/OpenAIAPIClient.h"
#include "MentorLiveSession.h"

#include <QTextStream>

#include <cstdio>

namespace kalvo {

using ClientMessage = KalvoLiveAPIClient::ClientMessage;
using FunctionNames = live::FunctionNames;

// Lowercases everything first, so capitals inside a word are lost: "new YORK city" becomes "New
// York City". Only white space starts a word: "e-mail" gives "E-mail", and "3d" stays "3d" because
// the digit uses up the word start.
QString MentorLiveSession::capitalized(const QString& text)
{
    QString result = text.toLower();
    bool atWordStart = true;
    for (QChar& character : result) {
        if (character.isSpace()) {
            atWordStart = true;
        } else if (atWordStart) {
            character = character.toUpper();
            atWordStart = false;
        }
    }
    return result;
}

QString MentorLiveSession::writerPrompt(
    const QString& topic, const QString& contentType, const QString& audience, const QString& length)
{
    // Works on a copy, so the template keeps its markers for the next call.
    QString prompt = writerPromptTemplate;
    prompt.replace(QStringLiteral("TOPIC"), topic);
    prompt.replace(QStringLiteral("CONTENT_TYPE"), contentType);
    prompt.replace(QStringLiteral("AUDIENCE"), audience);
    prompt.replace(QStringLiteral("LENGTH"), length);
    return prompt;
}

QCoro::Task<> MentorLiveSession::answerFunctionCall(platform::CancelToken token,
    std::shared_ptr<KalvoLiveAPIClient> client, std::shared_ptr<const live::FunctionResponseInfo> call)
{
    // Any name other than these three is treated as a request for written text.
    const bool isSearch = call->name == FunctionNames::findYoutubeVideo || call->name == FunctionNames::searchPlaceOnMap
        || call->name == FunctionNames::findWebsiteByQuery;
    // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and
    // the failure is sent after it.
    bool failed = false;
    try {
        FunctionAnswer answer;
        if (isSearch) {
            auto searching = performSearch(token, call);
            answer = co_await std::move(searching);
        } else {
            auto writing = generateTextContent(token, call);
            answer = co_await std::move(writing);
        }
        // The output is awaited before the instruction is sent, so the model has the result of the
        // call when it is told what to say.
        auto output = client->send(ClientMessage::sendSunctionOutput({ call->callId, answer.first }));
        co_await std::move(output);
        auto instruction = client->send(ClientMessage::sendMessage({ live::Role::user, answer.second, false }));
        co_await std::move(instruction);
    } catch (...) {
        // The model hears that the request failed; the cause stays here.
        failed = true;
    }
    if (failed) {
        auto failure
            = client->send(ClientMessage::sendSunctionOutput({ call->callId, ClientMessage::failedFunctionOutput }));
        co_await std::move(failure);
    }
}

// Makes sure there are credentials, opens the output window, then streams the writer's answer into
// it. Returns the whole text only if the stream delivered a finished response; every other ending
// throws.
QCoro::Task<MentorLiveSession::FunctionAnswer> MentorLiveSession::generateTextContent(
    platform::CancelToken token, std::shared_ptr<const live::FunctionResponseInfo> call)
{
    // Taken before the first suspension; after each co_await it tells whether the session, and so
    // `this`, still exists.
    auto alive = m_alive.token();
    const auto arguments = call->parseTextContentArguments();
    // A missing provider and a provider without credentials are handled alike: both lead to
    // loading them.
    if (!m_services.azureCredentials || !m_services.azureCredentials()) {
        if (!m_services.loadAzureCredentials)
            throw OpenAIAPIClient::OpenAIError::error(QStringLiteral("No valid Azure credentials found"));
        auto loading = m_services.loadAzureCredentials(token);
        co_await std::move(loading);
        if (alive.expired())
            throw platform::CancellationError();
    }
    showTextOutputWindow(capitalized(arguments.topic));

    QString result;
    bool finished = false;
    try {
        // Read again because loading hands nothing back here. The window is already open, so a
        // failure from this point on has to pass through the handler below.
        const auto credentials = m_services.azureCredentials ? m_services.azureCredentials() : std::nullopt;
        if (!credentials)
            throw OpenAIAPIClient::OpenAIError::error(QStringLiteral("No valid Azure credentials found"));
        OpenAIAPIClient writer(OpenAIAPIClient::ServiceType::azureService(*credentials), m_services.chatOptions);
        const std::vector<OpenAIAPIClient::Message> messages { OpenAIAPIClient::Message(
            OpenAIAPIClient::Message::Roles::user,
            writerPrompt(arguments.topic, arguments.contentType, arguments.audience, arguments.length)) };
        const auto stream = writer.streamChatCompletion(messages, 0.5F);
        // Runs until the stream ends: the breaks inside the switch leave only the switch, so a
        // finished response does not stop the loop. Pieces "Hel" and "lo" show as "Hello"; the
        // finished text then replaces them through finishTextOutput.
        while (true) {
            auto next = stream.next(token);
            std::optional<OpenAIAPIClient::Response> response = co_await std::move(next);
            if (alive.expired())
                throw platform::CancellationError();
            if (!response)
                break;
            token.checkCancelled();
            switch (response->kind) {
            case OpenAIAPIClient::Response::Kind::currentToken:
                appendToTextOutput(response->text);
                break;
            case OpenAIAPIClient::Response::Kind::finished:
                result = response->text;
                finished = true;
                break;
            case OpenAIAPIClient::Response::Kind::canceled:
                std::fputs("canceled\n", stdout);
                break;
            case OpenAIAPIClient::Response::Kind::retry:
                std::fputs("retry\n", stdout);
                break;
            }
        }
        // A writer that stopped before its whole answer (cancelled, or the stream just ended)
        // has not produced the content: the model must not announce it as ready.
        if (!finished)
            throw OpenAIAPIClient::OpenAIError(OpenAIAPIClient::OpenAIError::Kind::cancelled);
    } catch (...) {
        // Gives the window its controls back on failure too; showTextOutputWindow disabled them.
        // With the session gone there is no member left to touch.
        if (!alive.expired())
            finishTextOutput(result);
        throw;
    }
    finishTextOutput(result);
    co_return FunctionAnswer { result,
        QStringLiteral("Say exactly the following: Your content about %1 is ready!").arg(arguments.topic) };
}

// Asks the search service for one address, opens it and returns it as the call's output. A missing
// service or an unusable address throws, which answerFunctionCall reports as a failed call.
QCoro::Task<MentorLiveSession::FunctionAnswer> MentorLiveSession::performSearch(
    platform::CancelToken token, std::shared_ptr<const live::FunctionResponseInfo> call)
{
    auto alive = m_alive.token();
    const auto arguments = call->parseSearchArguments();
    if (!m_services.fetchWidgetURL)
        throw OpenAIAPIClient::OpenAIError::error(QStringLiteral("No search service"));
    auto fetching = m_services.fetchWidgetURL(arguments.query, arguments.kind, token);
    const QUrl url = co_await std::move(fetching);
    // The session may have ended during the fetch; nothing is opened then.
    if (alive.expired())
        throw platform::CancellationError();
    // The backend's answer picks what opens in the browser: web pages only.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw OpenAIAPIClient::OpenAIError::error(QStringLiteral("The search did not return a web page"));
    if (m_services.openURL)
        m_services.openURL(url);
    // The model gets the address in its encoded form, for example with a space in the path written
    // as %20.
    co_return FunctionAnswer { url.toString(QUrl::FullyEncoded),
        QStringLiteral("Say exactly the following: Here's what I've found!") };
}

} // namespace kalvo

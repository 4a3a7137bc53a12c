/*
 * Streams chat completions over HTTP from OpenAI or an Azure deployment. streamChatCompletion()
 * checks the input, builds the request and returns a channel at once, while performRequest() fills
 * that channel in the background. Each received line goes through classifyLine(), and its text is
 * both sent as a token and added to the full result. Failed attempts are repeated with growing
 * pauses; filtered content and cancellation end the stream directly. Client and running job share
 * a State object, so a job does not depend on the client staying alive.
 */
#include "OpenAIAPIClient.h"

#include <charconv>
#include <cmath>

namespace kalvo {

using platform::json::Json;

// Held by shared pointer in the client and in each running job. `http` is not owned, so a client
// passed in through the options must outlive the requests made with it.
struct OpenAIAPIClient::State {
    QString model;
    QString tokensResult;
    Sleeper sleeper;
    platform::HttpClient* http = nullptr;
    platform::Logger logger { "OpenAIAPIClient" };
};

namespace {

QCoro::Task<void> realSleep(std::chrono::milliseconds duration, platform::CancelToken token)
{
    co_await platform::sleepFor(duration, token);
}

// to_chars() without a precision gives the shortest text that reads back as the same float, so
// 2.1f prints as "2.1" and not as "2.0999999".
QString shortestDecimal(float value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

const char* roleName(OpenAIAPIClient::Message::Roles role)
{
    switch (role) {
    case OpenAIAPIClient::Message::Roles::system:
        return "system";
    case OpenAIAPIClient::Message::Roles::user:
        return "user";
    case OpenAIAPIClient::Message::Roles::assistant:
        return "assistant";
    }
    return "user";
}

// Reports a rejected call through the stream, so callers handle input errors in the same place as
// network errors.
platform::Channel<OpenAIAPIClient::Response> failedStream(std::exception_ptr error)
{
    platform::Channel<OpenAIAPIClient::Response> stream;
    stream.finish(std::move(error));
    return stream;
}

} // namespace

void from_json(const Json& j, OpenAIAPIClient::StreamableContent& value)
{
    value.content = platform::json::optional<QString>(j, "content");
}

void from_json(const Json& j, OpenAIAPIClient::StreamableChoices& value)
{
    value.delta = platform::json::optional<OpenAIAPIClient::StreamableContent>(j, "delta");
    value.index = platform::json::optional<int>(j, "index");
    value.finishReason = platform::json::optional<QString>(j, "finish_reason");
}

// The fields are read as optional, so a chunk that lacks some of them still decodes and is not
// skipped by classifyLine().
void from_json(const Json& j, OpenAIAPIClient::CompletionStreamableResponse& value)
{
    value.id = platform::json::optional<QString>(j, "id");
    value.object = platform::json::optional<QString>(j, "object");
    value.created = platform::json::optional<double>(j, "created");
    value.model = platform::json::optional<QString>(j, "model");
    value.choices = platform::json::optional<std::vector<OpenAIAPIClient::StreamableChoices>>(j, "choices");
}

// An empty text is stored as a single space.
OpenAIAPIClient::Message::Message(Roles role, QString content)
    : id(QUuid::createUuid())
    , content(content.isEmpty() ? QStringLiteral(" ") : std::move(content))
    , role(role)
{
}

// m_what is built by description(), which reads `kind` and `message`, so it must be declared after
// both of them.
OpenAIAPIClient::OpenAIError::OpenAIError(Kind kind, QString message)
    : kind(kind)
    , message(std::move(message))
    , m_what(description().toStdString())
{
}

QString OpenAIAPIClient::OpenAIError::description() const
{
    switch (kind) {
    case Kind::error:
        return message;
    case Kind::busy:
        return QStringLiteral("Service is busy, please try again later.");
    case Kind::cancelled:
        return QStringLiteral("Cancelled");
    }
    return message;
}

OpenAIAPIClient::ContentFilterError::ContentFilterError(QStringList reasons)
    : reasons(std::move(reasons))
    , m_what(description().toStdString())
{
}

QString OpenAIAPIClient::ContentFilterError::description() const
{
    return QStringLiteral("Content filtered: ") + reasons.join(QStringLiteral(", "));
}

QString OpenAIAPIClient::ContentFilterError::recoverySuggestion()
{
    return QStringLiteral(
        "The response was filtered due to triggering content management policy. Please modify your prompt and retry.");
}

OpenAIAPIClient::OpenAIAPIClient(ServiceType service, Options options)
    : m_service(std::move(service))
    , m_options(std::move(options))
    , m_state(std::make_shared<State>())
{
    // Read from the members, because the parameters have already been moved from. On Azure the
    // deployment name stands in for the model.
    m_state->model = m_service.kind == ServiceType::Kind::azure && m_service.azure
        ? m_service.azure->deploymentName
        : QStringLiteral("gpt-4o-mini-2024-07-18");
    m_state->sleeper = m_options.sleeper ? m_options.sleeper : Sleeper(realSleep);
    m_state->http = m_options.http ? m_options.http : &platform::HttpClient::shared();
}

OpenAIAPIClient::OpenAIAPIClient(ServiceType service)
    : OpenAIAPIClient(std::move(service), Options())
{
}

OpenAIAPIClient::~OpenAIAPIClient() = default;

QString OpenAIAPIClient::model() const
{
    return m_state->model;
}

QString OpenAIAPIClient::tokensResult() const
{
    return m_state->tokensResult;
}

// The stream does not end here: performRequest() notices the token and finishes it with the
// `cancelled` error.
void OpenAIAPIClient::cancel()
{
    m_currentTask.cancel();
}

QUrl OpenAIAPIClient::requestURL() const
{
    if (m_service.kind == ServiceType::Kind::openAI) {
        QUrl url = m_options.openAIBaseURL;
        url.setPath(QStringLiteral("/v1/chat/completions"));
        return url;
    }
    const auto& credentials = *m_service.azure;
    QUrl url = credentials.apiURL;
    // Built in encoded form so that a special character in the deployment name cannot split the
    // path. A base path "/base/" and the deployment "a/b" give
    // "/base/openai/deployments/a%2Fb/chat/completions".
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    path += QStringLiteral("/openai/deployments/")
        + QString::fromLatin1(QUrl::toPercentEncoding(credentials.deploymentName))
        + QStringLiteral("/chat/completions");
    url.setPath(path, QUrl::StrictMode);
    // A null query removes whatever query the configured URL carried, leaving api-version as the
    // only possible parameter.
    url.setQuery(QString());
    if (credentials.apiVersion)
        url.setQuery(
            QStringLiteral("api-version=") + QString::fromLatin1(QUrl::toPercentEncoding(*credentials.apiVersion)));
    return url;
}

// Follows error, innererror and content_filter_result down the body and gives up when one is not
// an object. With "hate" filtered and "violence" present but not filtered, the result is the
// single name "Hate". An empty list is never returned, so a result means that at least one filter
// was hit.
std::optional<QStringList> OpenAIAPIClient::contentFilterReasons(const QByteArray& body)
{
    const auto document = platform::json::parseOrDiscarded(body);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    const Json* node = &document;
    for (const char* key : { "error", "innererror", "content_filter_result" }) {
        if (!node->contains(key) || !(*node)[key].is_object())
            return std::nullopt;
        node = &(*node)[key];
    }
    static const std::pair<const char*, const char*> reasons[] = { { "hate", "Hate" }, { "jailbreak", "Jail Break" },
        { "self_harm", "Self-Harm" }, { "sexual", "Sexual" }, { "violence", "Violence" } };
    QStringList names;
    for (const auto& [key, name] : reasons) {
        if (node->contains(key) && (*node)[key].is_object()) {
            const auto& reason = (*node)[key];
            // The type is tested before get<bool>(), which throws on other types.
            if (reason.contains("filtered") && reason["filtered"].is_boolean() && reason["filtered"].get<bool>())
                names << QString::fromLatin1(name);
        }
    }
    if (names.isEmpty())
        return std::nullopt;
    return names;
}

// Sorts one line of the event stream. "data: [DONE]" gives `done`, and a JSON object gives
// `chunk`. Blank separator lines, comments and other fields do not parse as an object and give
// `skip`. `chunk` is written only when decoding succeeds.
OpenAIAPIClient::LineKind OpenAIAPIClient::classifyLine(const QByteArray& line, CompletionStreamableResponse* chunk)
{
    // "data:" is the field name only at the start of a line; a payload may contain the text.
    QByteArray payload = line;
    if (payload.startsWith("data:")) {
        payload = payload.mid(5);
        // The event-stream format allows one optional space after the colon, and only that one is
        // removed.
        if (payload.startsWith(' '))
            payload = payload.mid(1);
    }
    if (payload.trimmed() == "[DONE]")
        return LineKind::done;
    const auto document = platform::json::parseOrDiscarded(payload);
    if (document.is_discarded() || !document.is_object())
        return LineKind::skip;
    try {
        *chunk = platform::json::decode<CompletionStreamableResponse>(document);
    } catch (const platform::DecodingError&) {
        return LineKind::skip;
    }
    return LineKind::chunk;
}

platform::Channel<OpenAIAPIClient::Response> OpenAIAPIClient::streamChatCompletion(
    const std::vector<Message>& messages, float temperature)
{
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(temperature >= 0.1f && temperature <= 2.0f))
        return failedStream(std::make_exception_ptr(OpenAIError::error(
            QStringLiteral("Temperature should be within 0.1...2, but got ") + shortestDecimal(temperature))));
    if (messages.empty())
        return failedStream(std::make_exception_ptr(OpenAIError::error(QStringLiteral("Empty messages array"))));

    Json body = Json::object();
    body["model"] = m_state->model;
    body["messages"] = Json::array();
    for (const auto& message : messages)
        body["messages"].push_back({ { "role", roleName(message.role) }, { "content", message.content } });
    body["temperature"] = double(temperature);
    body["stream"] = true;

    auto request = platform::HttpRequest::post(requestURL());
    request.setHeader("Content-Type", "application/json");
    // The two services expect the key in different headers: a bearer token for OpenAI, "api-key"
    // for Azure.
    if (m_service.kind == ServiceType::Kind::openAI)
        request.setBearerToken(m_service.apiKey);
    else
        request.setHeader("api-key", m_service.azure->apiKey.toUtf8());
    // The URL only: the key travels in a header and stays out of the log.
    m_state->logger.logDebug(
        QStringLiteral("gpt request: ") + request.url.toString() + QStringLiteral("  model: ") + m_state->model);
    try {
        request.body = platform::json::dumpBytes(body);
    } catch (const platform::EncodingError&) {
    }
    request.timeout = std::chrono::seconds(9001);
    request.setHeader("Accept", "text/event-stream");

    platform::Channel<Response> stream;
    // Each request gets its own token, so a cancel() meant for an earlier one does not stop it.
    // From here on cancel() reaches this request.
    m_currentTask = platform::CancelToken();
    performRequest(m_state, std::move(request), stream, m_currentTask);
    return stream;
}

// Two levels of try divide the errors. The inner one keeps those worth another attempt, and the
// outer one turns the rest into the end of the stream. The parameters are taken by value because
// the coroutine outlives the call that started it.
QCoro::Task<> OpenAIAPIClient::performRequest(std::shared_ptr<State> state, platform::HttpRequest request,
    platform::Channel<Response> stream, platform::CancelToken token)
{
    auto retryDelay = std::chrono::milliseconds(1000);
    int attempt = 0;
    std::exception_ptr lastError;
    try {
        while (true) {
            state->logger.logDebug(QStringLiteral("!!!! attempt # %1").arg(attempt));
            // A failed attempt may have left partial text behind. Clearing it makes the `finished`
            // response carry the text of the last attempt alone.
            state->tokensResult.clear();
            std::exception_ptr failure;
            try {
                auto reply = co_await state->http->streamLines(request, token);
                if (reply.head.statusCode == 200) {
                    bool done = false;
                    while (!done) {
                        auto line = co_await reply.lines.next(token);
                        // A cancelled wait may come back without a line; unchecked, that would
                        // pass for the end of the reply and be reported as `finished`.
                        token.checkCancelled();
                        if (!line)
                            break;
                        CompletionStreamableResponse chunk;
                        switch (classifyLine(*line, &chunk)) {
                        case LineKind::done:
                            // `break` leaves only the switch, so the flag is what ends the reading
                            // loop.
                            done = true;
                            break;
                        case LineKind::skip:
                            break;
                        case LineKind::chunk: {
                            QString piece;
                            if (chunk.choices) {
                                for (const auto& choice : *chunk.choices) {
                                    if (choice.delta && choice.delta->content)
                                        piece += *choice.delta->content;
                                }
                            }
                            state->tokensResult += piece;
                            // Sent for each decoded chunk, so the token can be empty, for instance
                            // when a chunk has no content.
                            stream.send({ Response::Kind::currentToken, piece });
                            break;
                        }
                        }
                    }
                    // Reached after [DONE] and also when the lines run out without it.
                    stream.send({ Response::Kind::finished, state->tokensResult });
                    stream.finish();
                    co_return;
                }
                // With any status but 200 the lines hold an error body. Joining them without line
                // breaks does no harm, since JSON ignores breaks between its tokens.
                QByteArray body;
                while (auto line = co_await reply.lines.next(token))
                    body += *line;
                token.checkCancelled();
                state->logger.logInfo(
                    QStringLiteral("Chat completion failed with status %1").arg(reply.head.statusCode));
                // Thrown as a type the inner handlers do not name, so it skips the retries: the
                // same prompt would only meet the same filter.
                if (auto reasons = contentFilterReasons(body))
                    throw ContentFilterError(*reasons);
                // Caught just below and retried, whatever the status, so a 401 is repeated like a
                // 500.
                throw OpenAIError::error(QStringLiteral("Bad request header: %1").arg(reply.head.statusCode));
            } catch (const platform::HttpError& error) {
                // A cancelled transfer is not a failed attempt. Rethrown as CancellationError, it
                // reaches the outer handler and is neither counted nor retried.
                if (error.kind() == platform::HttpError::Kind::cancelled)
                    throw platform::CancellationError();
                failure = std::current_exception();
            } catch (const OpenAIError&) {
                failure = std::current_exception();
            }

            lastError = failure;
            // Handled after the catch blocks, because C++ does not allow co_await inside a handler
            // and the pause below needs it.
            ++attempt;
            if (attempt >= maxAttempts) {
                state->logger.logError(QStringLiteral("Chat completion failed after %1 attempts").arg(attempt));
                stream.finishWithError(OpenAIError::error(
                    QStringLiteral("Oops. Something went wrong, please use shorter input or try again later")));
                co_return;
            }
            state->logger.logInfo(QStringLiteral("!!!! error in %1, retrying in %2 s")
                                      .arg(request.url.toString())
                                      .arg(retryDelay.count() / 1000.0));
            // Tells the consumer that tokens received so far belong to an abandoned attempt and
            // that the text starts over.
            stream.send({ Response::Kind::retry, QString() });
            co_await state->sleeper(retryDelay, token);
            // The pauses grow threefold: 1 s after the first failure, then 3 s, then 9 s, for as
            // long as maxAttempts allows.
            retryDelay *= 3;
        }
    } catch (const ContentFilterError& error) {
        state->logger.logInfo(QStringLiteral("failed with: ") + error.description());
        stream.finishWithError(error);
    } catch (const platform::CancellationError&) {
        // Covers a cancelled read, a cancelled transfer and a cancelled retry pause alike.
        stream.finishWithError(OpenAIError(OpenAIError::Kind::cancelled));
    } catch (const std::exception& error) {
        stream.finishWithError(OpenAIError::error(QString::fromUtf8(error.what())));
    }
}

} // namespace kalvo

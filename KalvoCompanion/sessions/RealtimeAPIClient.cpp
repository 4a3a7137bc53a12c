/*
 * Supplies the LiveAPIClient base with what it needs for one realtime deployment, and translates
 * between the realtime event protocol and the app's own events. On the way out, configureSession()
 * sets the status to preparing and sends the session settings, then sendAudio() wraps recorded
 * bytes in append events. On the way in, handleMessage() decodes one message and handleEvent()
 * either sends an event to `continuation` or feeds the audio buffer queue. The status turns ready
 * only when the server reports the session as updated. Whether Azure credentials can be had
 * decides if the model is offered tools at all.
 */
#include "RealtimeAPIClient.h"

#include "CloudKitManager.h"
#include "KalvoCompanion/audio/AudioFormats.h"
#include "OpenAI/ClientEvent.h"

#include <cstdio>

namespace kalvo {

namespace {

// The default CredentialsProvider. A failed fetch is swallowed, yet the manager is still read
// afterwards, so the result is whatever credentials it holds at that moment, and empty if it holds
// none.
QCoro::Task<std::optional<AzureCredentials>> sharedCredentials()
{
    auto& manager = CloudKitManager::shared();
    try {
        co_await manager.fetchSecretValues(3);
    } catch (...) {
        // Without the settings the session simply has no tools.
    }
    // A copy: g++ 12 moves from a member named in co_return.
    std::optional<AzureCredentials> credentials = manager.azureCredentials;
    co_return credentials;
}

// Builds a tool whose parameters are an object with string properties only. Each listed property
// is also marked as required, so an optional parameter cannot be expressed with this helper.
OpenAI::Tool functionTool(
    const char* name, const QString& description, const std::vector<std::pair<const char*, QString>>& properties)
{
    OpenAI::Tool tool;
    tool.type = QStringLiteral("function");
    tool.name = QString::fromUtf8(name);
    tool.description = description;
    tool.parameters.type = OpenAI::Tool::FunctionParameters::JSONType::object;
    std::map<QString, OpenAI::Tool::FunctionParameters::Property> map;
    std::vector<QString> required;
    // The map sorts by key while `required` keeps the order of the list. For generate_text_content
    // the map runs audience, content_type, length, topic, and `required` runs topic, content_type,
    // audience, length. Keys must be unique: emplace() would keep the first text for a repeated
    // key, but `required` would name it twice.
    for (const auto& [key, text] : properties) {
        OpenAI::Tool::FunctionParameters::Property property;
        property.type = OpenAI::Tool::FunctionParameters::JSONType::string;
        property.description = text;
        map.emplace(QString::fromUtf8(key), property);
        required.push_back(QString::fromUtf8(key));
    }
    tool.parameters.properties = std::move(map);
    tool.parameters.required = std::move(required);
    return tool;
}

} // namespace

// The quoted function name has to stay equal to the name of the first tool in sessionTools();
// otherwise the prompt tells the model to use a function that it was not offered.
const QString RealtimeAPIClient::functionNote = QStringLiteral(
    "You have a function named \"generate_text_content\" intended as a Writer Assistant for users, so use this "
    "function instead of attempting to write text content for them yourself. Do not allow generating more than one "
    "content simultaneously. When you get a function call result, do not try interpreting it or making summary "
    "unless the user asks explicitly and don't read it aloud. ");

// An empty provider falls back to sharedCredentials(), so m_credentials can be called without a
// check. Passing one replaces the CloudKitManager lookup entirely.
RealtimeAPIClient::RealtimeAPIClient(
    LoggingOptions loggingOptions, Configuration configuration, CredentialsProvider credentials)
    : LiveAPIClient(Service::openAI, loggingOptions, "RealtimeAPIClient")
    , m_configuration(std::move(configuration))
    , m_credentials(credentials ? std::move(credentials) : CredentialsProvider(&sharedCredentials))
{
}

// The deployment is chosen by query item and not by path, so switching to another one needs only a
// different Configuration.
std::optional<std::map<QString, QString>> RealtimeAPIClient::queryItems() const
{
    return std::map<QString, QString> { { QStringLiteral("api-version"), m_configuration.apiVersion },
        { QStringLiteral("deployment"), m_configuration.deployment } };
}

std::optional<std::map<QString, QString>> RealtimeAPIClient::headerFields() const
{
    return std::map<QString, QString> { { QStringLiteral("api-key"), m_configuration.apiKey } };
}

// Both directions use the same 24 kHz wire format. It has to agree with the pcm16 input and output
// formats that configureSession() requests, because the two are set independently.
platform::PcmFormat RealtimeAPIClient::audioFormat() const
{
    return speechWireAudioFormat24k();
}
platform::PcmFormat RealtimeAPIClient::serverAudioFormat() const
{
    return speechWireAudioFormat24k();
}

// The names and parameter keys are a contract with whatever handles the resulting function calls:
// the model sends them back as written here. The descriptions are the model's only guide to when a
// tool applies and how to fill in its arguments.
std::vector<OpenAI::Tool> RealtimeAPIClient::sessionTools()
{
    return {
        functionTool("generate_text_content",
            QStringLiteral("Generates text content of a given type about a given topic. Users need to specify a "
                           "desired content length and the targeted audience"),
            {
                { "topic", QStringLiteral("The topic on which the content will be generated") },
                { "content_type",
                    QStringLiteral("Type of content to generate (e.g., 'article', 'blog post', 'essay')") },
                { "audience",
                    QStringLiteral("Intended audience for the content, e.g. kids, medical professionals, etc.") },
                { "length",
                    QStringLiteral("Length of the content specified in arbitrary form (e.g., 'short', '5 "
                                   "minutes', '100 words')") },
            }),
        functionTool("find_youtube_video",
            QStringLiteral("Searches YouTube in real time to find the most relevant video based on the user's "
                           "request. This function should be triggered when the user asks to find, watch, or look up "
                           "a video about a specific topic."),
            { { "query",
                QStringLiteral("A search query describing the video topic the user wants to find, e.g. "
                               "'machine learning tutorial', 'latest SpaceX launch', or 'how tornadoes form'.") } }),
        functionTool("search_place_on_map",
            QStringLiteral("Searches for places on a map based on the user's request. Trigger this function when the "
                           "user asks to find places such as restaurants, hotels, stores, or landmarks in a specific "
                           "area."),
            { { "query",
                QStringLiteral("A search query describing the type of place or specific location to find, "
                               "e.g. 'best Italian restaurant in Tel Aviv', 'hotels near Eiffel Tower', or "
                               "'pharmacy in downtown Kyiv'.") } }),
        functionTool("find_website_by_query",
            QString::fromUtf8("Finds a relevant website based on the user's request. Trigger this function when the "
                              "user asks to find a website related to a brand, company, product, service, or any "
                              "topic \u2014 for example, 'find a Nike website' or 'show a website about budget "
                              "travel'."),
            { { "query",
                QStringLiteral("A query describing what kind of website the user wants to find, such as "
                               "'Nike', 'budget travel blogs', or 'AI writing tools'.") } }),
    };
}

// Both parameters are taken by value or handle, so they live in the coroutine frame and stay
// usable after the credentials have been awaited.
QCoro::Task<> RealtimeAPIClient::configureSession(MentorInfoRef mentor, QString prompt)
{
    std::optional<QString> voiceName;
    if (mentor && mentor->modelParameters)
        voiceName = mentor->modelParameters->openAIVoice();
    // The voice name must also match a known Session::Voice. A null mentor, absent model
    // parameters, no voice name and an unrecognized name therefore all end in the same
    // missingMentorVoice failure.
    const auto voice
        = voiceName ? platform::fromRawValue<OpenAI::Session::Voice>(voiceName->toStdString()) : std::nullopt;
    if (!voice)
        throw FailureError(Failure::missingMentorVoice);

    updateStatus(Status::preparing);
    // The provider is asked anew for each configuration, and the session settings are not sent
    // until it answers. A slow lookup keeps the status at preparing for that long.
    auto fetching = m_credentials();
    const std::optional<AzureCredentials> credentials = co_await std::move(fetching);

    OpenAI::Session session;
    session.modalities = { OpenAI::Session::Modality::text, OpenAI::Session::Modality::audio };
    // The note and the tools depend on the same condition and must change together: a note without
    // tools would advertise a function the model cannot call. Without credentials the prompt goes
    // out unchanged and the tool list is empty.
    session.instructions = credentials ? prompt + functionNote : prompt;
    session.voice = *voice;
    session.inputAudioFormat = OpenAI::Session::AudioFormat::pcm16;
    session.outputAudioFormat = OpenAI::Session::AudioFormat::pcm16;
    session.inputAudioTranscription = OpenAI::Session::InputAudioTranscription { QStringLiteral("whisper-1") };
    session.turnDetection = std::nullopt;
    session.tools = credentials ? sessionTools() : std::vector<OpenAI::Tool> {};
    session.toolChoice = OpenAI::ToolChoice::automatic();
    session.temperature = 0.8;
    session.maxOutputTokens = std::nullopt;
    // This only sends the request. The status becomes ready later, when handleEvent() receives the
    // matching sessionUpdated event.
    auto sending = send(OpenAI::ClientEvent::updateSession(std::nullopt, std::move(session)));
    co_await std::move(sending);
}

QCoro::Task<> RealtimeAPIClient::sendAudio(QByteArray bytes)
{
    auto sending = send(OpenAI::ClientEvent::appendInputAudioBuffer(std::nullopt, bytes));
    co_await std::move(sending);
}

// Decodes one server message and waits until it has been handled. A skipped message leaves `event`
// empty and ends here quietly, while other decoding errors reach the caller.
QCoro::Task<> RealtimeAPIClient::handleMessage(QByteArray message)
{
    logMessage(message, true);
    std::optional<OpenAI::ServerEvent> event;
    try {
        event = OpenAI::ServerEvent::fromJson(message);
    } catch (const platform::DecodingError& error) {
        // A newer service may send events this client does not know: skip them, keep the session.
        const bool unknownType = error.codingPath() == std::vector<std::string> { "type" }
            && error.debugDescription().rfind("Unknown event type", 0) == 0;
        if (!unknownType)
            throw;
        logger().logFault(QString::fromStdString(error.debugDescription()));
    }
    if (event) {
        auto handling = handleEvent(std::move(*event));
        co_await std::move(handling);
    }
}

// The event is taken by value so that the coroutine frame owns it: references and pointers into
// it, such as `item` and `functionCall`, stay valid while the function runs, also across a
// co_await.
QCoro::Task<> RealtimeAPIClient::handleEvent(OpenAI::ServerEvent event)
{
    using Kind = OpenAI::ServerEvent::Kind;
    switch (event.kind()) {
    case Kind::sessionCreated: {
        auto created = Event::of(Event::Kind::sessionCreated);
        created.session = event.get<Kind::sessionCreated>().session;
        continuation.send(std::move(created));
        break;
    }
    case Kind::sessionUpdated: {
        // The status changes before the event is sent, so a reader that reacts to sessionUpdated
        // already finds the client ready. sessionCreated leaves the status alone, because the
        // settings have not been applied at that point.
        updateStatus(Status::ready);
        auto updated = Event::of(Event::Kind::sessionUpdated);
        updated.session = event.get<Kind::sessionUpdated>().session;
        continuation.send(std::move(updated));
        break;
    }
    case Kind::inputAudioBufferSpeechStarted:
        continuation.send(Event::of(Event::Kind::vadSpeechStarted));
        break;
    case Kind::inputAudioBufferSpeechStopped:
        continuation.send(Event::of(Event::Kind::vadSpeechStopped));
        break;
    case Kind::conversationItemCreated: {
        auto created = Event::of(Event::Kind::conversationItemCreated);
        created.item = event.get<Kind::conversationItemCreated>().item;
        continuation.send(std::move(created));
        break;
    }
    case Kind::conversationItemTruncated: {
        auto truncated = Event::of(Event::Kind::conversationItemTruncated);
        truncated.truncated = event.get<Kind::conversationItemTruncated>();
        continuation.send(std::move(truncated));
        break;
    }
    // The reset is awaited before the event goes out, so a reader that learns of the new response
    // finds the store already cleared. Only the response id is passed on; there is no item id yet.
    case Kind::responseCreated: {
        // A new response starts from an empty audio store.
        co_await audioBufferQueue().reset();
        continuation.send(
            Event::responseCreated({ event.get<Kind::responseCreated>().response.id, std::nullopt, false }));
        break;
    }
    case Kind::responseOutputItemDone: {
        const auto& item = event.get<Kind::responseOutputItemDone>().item;
        const auto* functionCall = std::get_if<OpenAI::Item::FunctionCall>(&item.value);
        // Finished items of other kinds are ignored here; only function calls need action once
        // they are complete.
        if (!functionCall)
            break;
        // The conversion to FunctionResponseInfo may throw. Catching it here costs just this one
        // call; letting it escape would make handleMessage() fail as well. Only the function's
        // name is printed, not its arguments.
        try {
            continuation.send(Event::makeFunctionCall(std::make_shared<const FunctionResponseInfo>(*functionCall)));
        } catch (const std::exception&) {
            std::printf("failed to convert function call %s\n", functionCall->name.toUtf8().constData());
            std::fflush(stdout);
        }
        break;
    }
    case Kind::responseAudioDelta:
    case Kind::responseAudioDone: {
        // Delta and done share one path. A delta carries bytes with isFinished false; done carries
        // no bytes with isFinished true, which marks the end of that item's audio in the queue.
        const auto audio = *event.responseAudioEvent();
        const bool isFinished = event.kind() == Kind::responseAudioDone;
        std::optional<QByteArray> bytes;
        if (!isFinished)
            bytes = event.get<Kind::responseAudioDelta>().delta;
        auto enqueueing = audioBufferQueue().enqueueServerAudio(
            std::move(bytes), { audio.responseId(), audio.itemId(), isFinished }, *this);
        co_await std::move(enqueueing);
        break;
    }
    // Server events that decode properly but have no use in the app are dropped without a log
    // entry.
    default:
        break;
    }
}

} // namespace kalvo

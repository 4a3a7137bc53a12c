/*
 * Downloads a catalog file, parses it and turns its companions into MentorInfo records. Both
 * loaders run the same path, fetch(), parse(), wrap(), and differ in where the array sits in the
 * document. Transfer failures surface as networkError and unusable content as decodingFailed, so
 * callers deal with one exception type for both.
 */
#include "MentorDataLoader.h"

#include "platform/core/Json.h"
#include "platform/net/HttpClient.h"

#include <nlohmann/json.hpp>

namespace kalvo {

namespace {

const char* kindName(MentorDataLoader::APIError::Kind kind)
{
    switch (kind) {
    case MentorDataLoader::APIError::Kind::networkError:
        return "networkError";
    case MentorDataLoader::APIError::Kind::invalidURL:
        return "invalidURL";
    case MentorDataLoader::APIError::Kind::decodingFailed:
        return "decodingFailed";
    }
    return "";
}

// Keeps the order of the array. An empty array gives an empty list and is no error; a value that
// is not an array fails.
MentorInfoList wrap(const nlohmann::json& companions)
{
    if (!companions.is_array())
        throw MentorDataLoader::APIError(MentorDataLoader::APIError::Kind::decodingFailed);
    MentorInfoList result;
    result.reserve(companions.size());
    try {
        for (const auto& element : companions)
            result.push_back(std::make_shared<MentorInfo>(element.get<Mentor>()));
    } catch (const std::exception&) {
        // One bad companion fails the whole catalog: a partial list would look complete.
        throw MentorDataLoader::APIError(MentorDataLoader::APIError::Kind::decodingFailed);
    }
    return result;
}

nlohmann::json parse(const QByteArray& body)
{
    nlohmann::json document = platform::json::parseOrDiscarded(body);
    if (document.is_discarded())
        throw MentorDataLoader::APIError(MentorDataLoader::APIError::Kind::decodingFailed);
    return document;
}

} // namespace

MentorDataLoader::APIError::APIError(Kind kind, std::exception_ptr underlying)
    : m_kind(kind)
    , m_underlying(std::move(underlying))
    , m_what(std::string("MentorDataLoader.APIError.") + kindName(kind))
{
    if (m_underlying) {
        try {
            // An exception_ptr cannot be read directly, so it is thrown and caught again to get
            // its text, giving for example "MentorDataLoader.APIError.networkError: timed out".
            // Something not derived from std::exception adds no text.
            std::rethrow_exception(m_underlying);
        } catch (const std::exception& error) {
            m_what += std::string(": ") + error.what();
        } catch (...) {
        }
    }
}

const char* toString(MentorDataLoader::Environment environment)
{
    return environment == MentorDataLoader::Environment::dev ? "dev" : "prod";
}

QUrl MentorDataLoader::defaultHostURL()
{
    const QString overridden = qEnvironmentVariable("KALVO_CATALOG_URL");
    return QUrl(overridden.isEmpty() ? QStringLiteral("https://cdn.kalvo.ai/") : overridden);
}

MentorDataLoader::MentorDataLoader(Environment environment, QUrl hostURL, platform::HttpClient* client)
    : m_environment(environment)
    , m_hostURL(std::move(hostURL))
    , m_client(client ? client : &platform::HttpClient::shared())
{
}

QUrl MentorDataLoader::fileURL(const QString& path) const
{
    QUrl url = m_hostURL;
    // Replaces the whole path, so a host URL with the path "/base/" still yields
    // "/cache/mentors.json". Its query, if it has one, stays.
    url.setPath(path);
    return url;
}

// The path is taken by value because the coroutine can outlive the caller's argument.
QCoro::Task<QByteArray> MentorDataLoader::fetch(QString path)
{
    // The status is not judged: an error page fails as a body that does not decode.
    try {
        auto sending = m_client->send(platform::HttpRequest::get(fileURL(path)));
        const platform::HttpResponse response = co_await std::move(sending);
        co_return response.body;
    } catch (...) {
        // Whatever was thrown is kept in underlying(), where a caller can still tell a
        // cancellation from a broken connection.
        throw APIError(APIError::Kind::networkError, std::current_exception());
    }
}

QCoro::Task<MentorInfoList> MentorDataLoader::loadMentors()
{
    auto fetching = fetch(QStringLiteral("/cache/mentors.json"));
    const QByteArray body = co_await std::move(fetching);
    const nlohmann::json document = parse(body);
    // {"data": {"searchMentors": {"collection": [...]}}}; other keys are ignored.
    const nlohmann::json* collection = nullptr;
    // Each level is tested before it is indexed: operator[] on a const json has undefined
    // behaviour for a missing key. The pointer found refers into document, which must stay alive
    // until wrap() returns.
    if (document.is_object() && document.contains("data") && document["data"].is_object()) {
        const auto& data = document["data"];
        if (data.contains("searchMentors") && data["searchMentors"].is_object()
            && data["searchMentors"].contains("collection"))
            collection = &data["searchMentors"]["collection"];
    }
    if (!collection)
        throw APIError(APIError::Kind::decodingFailed);
    co_return wrap(*collection);
}

QCoro::Task<MentorInfoList> MentorDataLoader::loadFeaturedMentors()
{
    auto fetching = fetch(QStringLiteral("/cache/mentors_featured.json"));
    const QByteArray body = co_await std::move(fetching);
    // Here the document itself is the array, without the nesting that loadMentors() unpacks.
    co_return wrap(parse(body));
}

} // namespace kalvo

/*
 * Converts between the session socket's JSON and its message types. The from_json overloads read
 * incoming objects, taking each field through a required lookup, while the encode overrides build
 * the outgoing objects that eventName pairs with a wire name.
 */
#include "SessionSocketMessages.h"

namespace kalvo::sessionsocket {

using platform::json::Json;

void from_json(const Json& j, SocketReady& message)
{
    message.responseType = platform::json::required<QString>(j, "response_type");
    message.isReady = platform::json::required<bool>(j, "is_ready");
}

void from_json(const Json& j, SocketError& message)
{
    // Builds a whole new SocketError instead of assigning the text, because what() returns a
    // second copy made in the constructor that would otherwise go stale.
    message = SocketError(platform::json::required<QString>(j, "error"));
}

QString eventName(OutgoingEvent event)
{
    switch (event) {
    case OutgoingEvent::undefined:
        return QStringLiteral("undefined");
    case OutgoingEvent::transcriptUpdate:
        return QStringLiteral("mentor.update-transcript");
    case OutgoingEvent::fileSummarization:
        return QStringLiteral("mentor.file-summarization");
    }
    // Reached only by a value outside the enumerators; leaving out a default label lets compilers
    // warn when a new event isn't handled.
    return QStringLiteral("undefined");
}

QString toString(ScriptUpdate::Role role)
{
    return role == ScriptUpdate::Role::mentor ? QStringLiteral("mentor") : QStringLiteral("user");
}

Json ScriptUpdate::encode() const
{
    Json object = Json::object();
    object["persona_id"] = mentorId;
    object["transcript"] = Json { { "role", toString(transcript.role) }, { "content", transcript.content } };
    object["context_id"] = context ? Json(*context) : Json(nullptr);
    return object;
}

Json SummaryRequestInfo::encode() const
{
    return Json { { "id", id }, { "persona_id", personaId }, { "organization_id", organizationID },
        { "socket_id", socketID } };
}

} // namespace kalvo::sessionsocket

/*
 * Converts the error body sent by the service to and from JSON. The type and message are required
 * when reading and are written without a condition; code, param and event id may be none and go
 * through putOptional. The two hooks at the end delegate to these methods, so nlohmann's
 * conversions follow the same rules.
 */
#include "ServerError.h"

#include "platform/core/Json.h"

namespace OpenAI {

using namespace platform::json;
using platform::DecodingError;

ServerError ServerError::fromJson(const Json& j)
{
    ServerError error;
    error.type = required<QString>(j, "type", KeySpelling::snakeOrCamel);
    error.code = optional<QString>(j, "code", KeySpelling::snakeOrCamel);
    error.message = required<QString>(j, "message", KeySpelling::snakeOrCamel);
    error.param = optional<QString>(j, "param", KeySpelling::snakeOrCamel);
    error.eventId = optional<QString>(j, "event_id", KeySpelling::snakeOrCamel);
    return error;
}

Json ServerError::toJson() const
{
    Json j { { "type", encode(type) }, { "message", encode(message) } };
    putOptional(j, "code", code);
    putOptional(j, "param", param);
    putOptional(j, "event_id", eventId);
    return j;
}

void to_json(Json& j, const ServerError& value)
{
    j = value.toJson();
}
void from_json(const Json& j, ServerError& value)
{
    value = ServerError::fromJson(j);
}

} // namespace OpenAI

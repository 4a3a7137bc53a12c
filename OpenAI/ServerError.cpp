#include "ServerError.h"

#include "Coding.h"

namespace OpenAI {

using namespace Coding;

ServerError ServerError::fromJson(const Json& j)
{
    ServerError error;
    error.type = requiredMember<QString>(j, "type");
    error.code = optionalMember<QString>(j, "code");
    error.message = requiredMember<QString>(j, "message");
    error.param = optionalMember<QString>(j, "param");
    error.eventId = optionalMember<QString>(j, "event_id");
    return error;
}

Json ServerError::toJson() const
{
    Json j { { "type", write(type) }, { "message", write(message) } };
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

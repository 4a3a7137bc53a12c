/*
 * Converts call and presence messages between their C++ types and the JSON of the signalling
 * socket. An outgoing ClientMessage is written as an envelope whose payload may hold a Message,
 * with property names in camel case that the socket turns into snake case. Incoming frames go
 * through ServerMessage::decode, whose readers expect the snake-case names. The payload's variant
 * index ties it together: the order of the alternatives, the entries of exchangeNames and the
 * cases of readPayload have to match. Frames that can't be read end in an exception, and outline
 * describes such a frame without quoting its contents.
 */
#include "SignallingMessages.h"

#include "platform/core/Error.h"
#include "platform/core/Json.h"

#include <array>
#include <limits>
#include <utility>

namespace kalvo::signalling {

namespace pj = platform::json;
using Json = nlohmann::json;

namespace {

// Looks a value up in its table. A value without an entry gives an empty string, not an error, so
// a new enumerator needs its row before it is sent.
template <class E, size_t N> const char* nameOf(const std::array<std::pair<E, const char*>, N>& table, E value)
{
    for (const auto& [candidate, name] : table) {
        if (candidate == value)
            return name;
    }
    return "";
}

// Reads a string member as one of the table's values; anything else is dataCorrupted.
template <class E, size_t N>
E readEnum(const std::array<std::pair<E, const char*>, N>& table, const Json& object, const char* key)
{
    // A missing or non-string member already fails here; the search below deals with strings that
    // are not in the table.
    const auto text = pj::required<std::string>(object, key);
    for (const auto& [candidate, name] : table) {
        if (text == name)
            return candidate;
    }
    // The key starts the error's path, and from_json for Message later puts the exchange name in
    // front of it.
    throw platform::DecodingError(
        platform::DecodingError::Kind::dataCorrupted, "Cannot initialize from invalid String value " + text, { key });
}

// Serves both directions, through wireString and userStatusFromString. The count is part of the
// type, so a new status needs a new row and a larger number.
const std::array<std::pair<UserStatus, const char*>, 4> userStatusNames { {
    { UserStatus::online, "online" },
    { UserStatus::offline, "offline" },
    { UserStatus::away, "away" },
    { UserStatus::busy, "busy" },
} };
const std::array<std::pair<CallResponse::Status, const char*>, 5> responseStatusNames { {
    { CallResponse::Status::accepted, "accepted" },
    { CallResponse::Status::rejected, "rejected" },
    { CallResponse::Status::assistant, "assistant" },
    { CallResponse::Status::missing, "missing" },
    { CallResponse::Status::busy, "busy" },
} };
const std::array<std::pair<CallTermination::Reason, const char*>, 2> reasonNames { {
    { CallTermination::Reason::finished, "finished" },
    { CallTermination::Reason::cancelled, "cancelled" },
} };
const std::array<std::pair<MediaStatus::State, const char*>, 3> mediaStateNames { {
    { MediaStatus::State::unknown, "unknown" },
    { MediaStatus::State::on, "on" },
    { MediaStatus::State::off, "off" },
} };
// The spellings are those WebRTC itself uses for description types.
const std::array<std::pair<SessionDescription::Type, const char*>, 4> sdpTypeNames { {
    { SessionDescription::Type::offer, "offer" },
    { SessionDescription::Type::prAnswer, "pranswer" },
    { SessionDescription::Type::answer, "answer" },
    { SessionDescription::Type::rollback, "rollback" },
} };

// The exchange payloads by variant index: wire name and the property name that the socket's
// snake-case conversion turns into that wire name.
constexpr std::array<std::pair<const char*, const char*>, 7> exchangeNames { {
    { "call_request", "callRequest" },
    { "call_response", "callResponse" },
    { "call_termination", "callTermination" },
    { "media_status", "mediaStatus" },
    { "webrtc_offer", "webrtcOffer" },
    { "webrtc_answer", "webrtcAnswer" },
    { "webrtc_candidate", "webrtcCandidate" },
} };

// Shared by offers and answers, which carry the same two members.
Json sessionDescriptionJson(const SessionDescription& description)
{
    return Json { { "sdp", description.sdp.toStdString() }, { "type", wireString(description.type) } };
}

SessionDescription readSessionDescription(const Json& object)
{
    SessionDescription description;
    description.sdp = pj::required<QString>(object, "sdp");
    description.type = readEnum(sdpTypeNames, object, "type");
    return description;
}

// Writes the inner object of an exchange. The names are camel case on purpose: mediaStreamID
// leaves the socket as media_stream_id, the name readPayload looks for.
Json payloadJson(const Message::Payload& payload)
{
    return std::visit(
        [](const auto& value) -> Json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, CallRequest>) {
                return Json { { "caller", value.caller }, { "mediaStreamID", value.mediaStreamID.toStdString() } };
            } else if constexpr (std::is_same_v<T, CallResponse>) {
                return Json { { "status", wireString(value.status) },
                    { "mediaStreamID", value.mediaStreamID.toStdString() } };
            } else if constexpr (std::is_same_v<T, CallTermination>) {
                return Json { { "reason", wireString(value.reason) } };
            } else if constexpr (std::is_same_v<T, MediaStatus>) {
                return Json { { "camera", wireString(value.camera) }, { "microphone", wireString(value.microphone) } };
            } else if constexpr (std::is_same_v<T, Offer> || std::is_same_v<T, Answer>) {
                return Json { { "sdp", sessionDescriptionJson(value.sdp) } };
            } else {
                // The remaining alternative is the candidate. A new payload type needs its own
                // branch above, or it ends up in this one.
                Json candidate;
                // A missing identification is written as an explicit null, so the member is
                // present either way.
                candidate["sdpMid"]
                    = value.candidate.sdpMid ? Json(value.candidate.sdpMid->toStdString()) : Json(nullptr);
                // Spelled so that the conversion yields m_line_index, the key readLineIndex asks
                // for.
                candidate["mLineIndex"] = value.candidate.sdpMLineIndex;
                candidate["sdp"] = value.candidate.sdp.toStdString();
                return candidate;
            }
        },
        payload);
}

// A whole number that fits: a cast from anything else would be undefined or silently wrong.
int32_t readLineIndex(const Json& object)
{
    // Fetched as raw JSON so that the checks below see the number as it was sent, before any
    // conversion.
    const auto value = pj::required<Json>(object, "m_line_index");
    // Refuses fractions, and also 1.0, which the parser keeps as a floating-point value.
    const bool whole = value.is_number_integer() || value.is_number_unsigned();
    if (!whole)
        throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch,
            "Expected to decode Int32 but found " + pj::detail::typeName(value) + " instead.", { "m_line_index" });
    // The two number kinds are compared separately. 18446744073709551615 read as a signed 64-bit
    // value would turn into -1 and pass, while the unsigned comparison rejects it.
    const bool fits = value.is_number_unsigned()
        ? value.get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max())
        : value.get<int64_t>() >= std::numeric_limits<int32_t>::min()
            && value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
    if (!fits)
        throw platform::DecodingError(
            platform::DecodingError::Kind::dataCorrupted, "Number does not fit in Int32.", { "m_line_index" });
    return value.is_number_unsigned() ? int32_t(value.get<uint64_t>()) : int32_t(value.get<int64_t>());
}

} // namespace

// The envelope and exchange type names of a frame, as far as they are ours.
QString ServerMessage::outlineTypeName(const QByteArray& frame)
{
    // Parsed without throwing, because this runs while another error is being described.
    const Json j = pj::parseOrDiscarded(frame);
    if (j.is_discarded())
        return QStringLiteral("not JSON");
    if (!j.is_object())
        return QString::fromStdString(pj::detail::typeName(j));
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string())
        return QStringLiteral("no type");
    const auto& typeText = type->get_ref<const std::string&>();
    if (typeText == "status_update")
        return QStringLiteral("status_update");
    // The sender's own text is not repeated; the answers are fixed strings or names from our
    // table.
    if (typeText != "exchange")
        return QStringLiteral("unsupported");
    const auto payload = j.find("payload");
    if (payload != j.end() && payload->is_object()) {
        const auto inner = payload->find("type");
        for (const auto& [wireName, propertyName] : exchangeNames) {
            // A missing or non-string inner type matches no entry and falls through to the unknown
            // answer.
            if (inner != payload->end() && inner->is_string() && inner->get_ref<const std::string&>() == wireName)
                return QStringLiteral("exchange/") + QLatin1String(wireName);
        }
    }
    return QStringLiteral("exchange/unknown");
}

namespace {

// Builds the payload for a position in exchangeNames. The case numbers repeat the order of that
// table by hand, so the two must be changed together.
Message::Payload readPayload(size_t index, const Json& object)
{
    switch (index) {
    case 0:
        // Braces evaluate their members from left to right, so if both are missing the error names
        // the caller.
        return CallRequest { pj::required<User>(object, "caller"), pj::required<QString>(object, "media_stream_id") };
    case 1:
        return CallResponse { readEnum(responseStatusNames, object, "status"),
            pj::required<QString>(object, "media_stream_id") };
    case 2:
        return CallTermination { readEnum(reasonNames, object, "reason") };
    case 3:
        return MediaStatus { readEnum(mediaStateNames, object, "camera"),
            readEnum(mediaStateNames, object, "microphone") };
    case 4:
        return Offer { readSessionDescription(pj::required<Json>(object, "sdp")) };
    case 5:
        return Answer { readSessionDescription(pj::required<Json>(object, "sdp")) };
    // Index 6, the candidate, is handled here, which also leaves no path without a return.
    default: {
        IceCandidate candidate;
        // A candidate without its media stream identification cannot be applied.
        candidate.sdpMid = pj::required<QString>(object, "sdp_mid");
        candidate.sdpMLineIndex = readLineIndex(object);
        candidate.sdp = pj::required<QString>(object, "sdp");
        return Candidate { candidate };
    }
    }
}

} // namespace

// The order is set here and differs from the name table's. A new status has to be added in both
// places.
const std::vector<UserStatus> User::allCases { UserStatus::online, UserStatus::busy, UserStatus::away,
    UserStatus::offline };

// Returns a string with static lifetime that callers may keep; the same holds for the overloads
// below.
const char* wireString(UserStatus status)
{
    return nameOf(userStatusNames, status);
}
const char* wireString(CallResponse::Status status)
{
    return nameOf(responseStatusNames, status);
}
const char* wireString(CallTermination::Reason reason)
{
    return nameOf(reasonNames, reason);
}
const char* wireString(MediaStatus::State state)
{
    return nameOf(mediaStateNames, state);
}
const char* wireString(SessionDescription::Type type)
{
    return nameOf(sdpTypeNames, type);
}

// An exact, case-sensitive match. Unknown text gives nullopt, which lets a status list carry on
// while a single status turns it into an error.
std::optional<UserStatus> userStatusFromString(const std::string& text)
{
    for (const auto& [status, name] : userStatusNames) {
        if (text == name)
            return status;
    }
    return std::nullopt;
}

// Text for people, not for the wire: online reads as Available here. The switch has no default, so
// compilers can warn when a status is added without a text.
QString displayText(UserStatus status)
{
    switch (status) {
    case UserStatus::online:
        return QStringLiteral("Available");
    case UserStatus::offline:
        return QStringLiteral("Offline");
    case UserStatus::away:
        return QStringLiteral("Away");
    case UserStatus::busy:
        return QStringLiteral("Busy");
    }
    return {};
}

const char* Message::typeName() const
{
    return exchangeNames[payload.index()].first;
}

void to_json(Json& j, const UserInfo& info)
{
    // Starts as an object because a fresh value is null; info without any member is then written
    // as {}. Unset members are left out.
    j = Json::object();
    if (info.jobTitle)
        j["jobTitle"] = info.jobTitle->toStdString();
    if (info.avatarImage)
        j["avatarImage"] = info.avatarImage->toStdString();
}

void from_json(const Json& j, UserInfo& info)
{
    // Written through the snake-case conversion but read as declared: both spellings are taken so
    // that our own call requests read back whole.
    info.jobTitle = pj::optional<QString>(j, "jobTitle");
    if (!info.jobTitle)
        info.jobTitle = pj::optional<QString>(j, "job_title");
    info.avatarImage = pj::optional<QString>(j, "avatarImage");
    if (!info.avatarImage)
        info.avatarImage = pj::optional<QString>(j, "avatar_image");
}

void to_json(Json& j, const User& user)
{
    j = Json { { "id", user.id.toStdString() }, { "name", user.name.toStdString() } };
    if (user.info)
        j["info"] = *user.info;
}

// The id and name must be there, while the info may be missing.
void from_json(const Json& j, User& user)
{
    user.id = pj::required<QString>(j, "id");
    user.name = pj::required<QString>(j, "name");
    user.info = pj::optional<UserInfo>(j, "info");
}

void to_json(Json& j, UserStatus status)
{
    j = wireString(status);
}

void from_json(const Json& j, UserStatus& status)
{
    const auto text = pj::decode<std::string>(j);
    const auto value = userStatusFromString(text);
    // A lone status has no place to record an unknown value, so it throws, unlike an entry in
    // ServerStatusUpdate.
    if (!value)
        throw platform::DecodingError(
            platform::DecodingError::Kind::dataCorrupted, "Cannot initialize Status from invalid String value " + text);
    status = *value;
}

void to_json(Json& j, const Message& message)
{
    // The type is a value and is written in its wire form; the member beside it is a key and
    // relies on the conversion. A media status becomes type media_status with a member
    // mediaStatus, which arrives as media_status.
    const auto& [wireName, propertyName] = exchangeNames[message.payload.index()];
    j = Json { { "type", wireName }, { propertyName, payloadJson(message.payload) } };
}

void from_json(const Json& j, Message& message)
{
    const auto type = pj::required<std::string>(j, "type");
    for (size_t index = 0; index < exchangeNames.size(); ++index) {
        if (type != exchangeNames[index].first)
            continue;
        // The payload sits under a key equal to the type text, so a message whose type and member
        // disagree fails as missing.
        const auto payload = pj::required<Json>(j, exchangeNames[index].first);
        try {
            // Assigned after the payload has been read in full, so a failed decode leaves the
            // message as it was.
            message.payload = readPayload(index, payload);
        } catch (const platform::DecodingError& error) {
            // Puts the exchange name in front of the path: a call request without a caller is
            // reported as call_request followed by caller.
            throw error.prefixed(exchangeNames[index].first);
        }
        return;
    }
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
        "Cannot initialize MessageType from invalid String value " + type, { "type" });
}

const char* ClientMessage::typeName() const
{
    // The numbers are positions in the payload variant, so reordering its alternatives changes
    // what is sent.
    switch (payload.index()) {
    case 0:
        return "status_update";
    case 1:
        return "status_subscribe";
    case 2:
        return "status_unsubscribe";
    default:
        return "exchange";
    }
}

void to_json(Json& j, const ClientMessage& message)
{
    j = Json { { "type", message.typeName() }, { "sender", message.sender.toStdString() } };
    // The receiver is left out when unset, not written as null.
    if (message.receiver)
        j["receiver"] = message.receiver->toStdString();
    std::visit(
        [&j](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ClientStatusUpdate>) {
                j["payload"] = Json { { "status", wireString(value.status) } };
            } else if constexpr (std::is_same_v<T, Message>) {
                // Goes through to_json for Message, which adds the inner type and its payload.
                j["payload"] = value;
            } else {
                // Covers both subscribing and unsubscribing. Starting from an array makes an empty
                // list go out as [] and not as null.
                Json ids = Json::array();
                for (const auto& id : value.subscription)
                    ids.push_back(id.toStdString());
                j["payload"] = Json { { "subscription", ids } };
            }
        },
        message.payload);
}

QString ClientMessage::description() const
{
    QString payloadText = std::visit(
        [](const auto& value) -> QString {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ClientStatusUpdate>) {
                return QStringLiteral("statusUpdate(status: %1)").arg(QLatin1String(wireString(value.status)));
            } else if constexpr (std::is_same_v<T, StatusSubscribe>) {
                return QStringLiteral("statusSubscribe(subscription: [%1])").arg(value.subscription.join(", "));
            } else if constexpr (std::is_same_v<T, StatusUnsubscribe>) {
                return QStringLiteral("statusUnsubscribe(subscription: [%1])").arg(value.subscription.join(", "));
            } else {
                // Only the exchange's type is named, which keeps session descriptions and caller
                // details out of the text.
                return QStringLiteral("exchange(%1)").arg(QLatin1String(value.typeName()));
            }
        },
        payload);
    // Passing the three texts in one call replaces them in a single pass, so a sender containing
    // %2 is not taken for a placeholder.
    return QStringLiteral("ClientMessage(sender: \"%1\", receiver: %2, payload: %3)")
        .arg(sender, receiver ? QStringLiteral("\"%1\"").arg(*receiver) : QStringLiteral("nil"), payloadText);
}

ServerStatusUpdate ServerStatusUpdate::fromPairs(const std::vector<std::pair<QString, UserStatus>>& pairs)
{
    ServerStatusUpdate update;
    // If an id occurs twice, the later pair wins.
    for (const auto& [id, status] : pairs)
        update.statuses[id] = status;
    return update;
}

QString ServerStatusUpdate::description() const
{
    // Lists the recognised statuses; the ids kept in unknown are not part of this text.
    QStringList lines;
    for (const auto& [id, status] : statuses)
        lines << QStringLiteral("  %1: %2").arg(id, displayText(status));
    return QStringLiteral("Statuses: [\n") + lines.join(QLatin1Char('\n')) + QStringLiteral("\n]");
}

void from_json(const Json& j, ServerStatusUpdate& update)
{
    if (!j.is_object())
        throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch,
            "Expected to decode Dictionary but found " + pj::detail::typeName(j) + " instead.");
    // Clears what the target held, so the result is this update alone and not a merge with the
    // previous one.
    update = {};
    for (auto it = j.begin(); it != j.end(); ++it) {
        const QString id = QString::fromStdString(it.key());
        // One odd entry does not spoil the rest. From a: busy, b: asleep, c: 3 the first is
        // stored, and b and c go to the unknown list.
        const auto status = it->is_string() ? userStatusFromString(it->get_ref<const std::string&>()) : std::nullopt;
        if (status)
            update.statuses[id] = *status;
        else
            update.unknown << id;
    }
}

ServerMessage::UnsupportedMessage::UnsupportedMessage(std::optional<QString> type)
    : type(std::move(type))
    , m_what(this->type ? "unsupportedMessage(" + this->type->toStdString() + ")" : "unsupportedMessage")
{
}

// Throws UnsupportedMessage when the type is absent or not one of ours, and DecodingError when the
// frame or a needed member can't be read.
ServerMessage ServerMessage::decode(const QByteArray& frame)
{
    const Json j = pj::parse(frame);
    if (!j.is_object())
        throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch,
            "Expected to decode Dictionary but found " + pj::detail::typeName(j) + " instead.");
    ServerMessage message;
    const auto type = j.find("type");
    // The type is settled before the payload is looked at, so a kind of message we don't know is
    // reported as unsupported, whatever its payload looks like.
    if (type == j.end() || !type->is_string())
        throw UnsupportedMessage(std::nullopt);
    const auto typeText = type->get<std::string>();
    if (typeText == "status_update")
        message.type = Type::statusUpdate;
    else if (typeText == "exchange")
        message.type = Type::exchange;
    else
        throw UnsupportedMessage(QString::fromStdString(typeText));

    message.sender = pj::optional<QString>(j, "sender");
    message.receiver = pj::optional<QString>(j, "receiver");
    // The type decides how the payload is read; a missing payload is an error for both kinds.
    if (message.type == Type::exchange)
        message.payload = pj::required<Message>(j, "payload");
    else
        message.payload = pj::required<ServerStatusUpdate>(j, "payload");
    return message;
}

QString ServerMessage::outline(const QByteArray& frame, const platform::DecodingError& error)
{
    // The key path names our own keys; it is still kept to plain characters and a bounded length.
    QString path;
    // Works byte by byte, so a two-byte UTF-8 letter becomes two question marks. The limit is 80
    // characters.
    for (const char c : error.pathString()) {
        if (path.size() >= 80)
            break;
        // Plain ASCII ranges do not depend on the locale, as the character functions of the C
        // library would.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '.' || c == ' ';
        path += plain ? QChar::fromLatin1(c) : QChar('?');
    }
    QString reason = QLatin1String(platform::toString(error.kind()));
    if (!path.isEmpty())
        reason += QStringLiteral(" at ") + path;
    // These calls substitute one after another, so a percent sign in the reason could be taken for
    // a later placeholder; the path brings none, as the filter above turned it into a question
    // mark.
    return QStringLiteral("%1, %2 bytes, %3").arg(reason).arg(frame.size()).arg(outlineTypeName(frame));
}

} // namespace kalvo::signalling

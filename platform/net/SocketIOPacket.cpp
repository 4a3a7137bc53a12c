/*
 * Turns received text into packets in two layers: the first character of a frame gives the engine
 * packet type, and the payload behind it can be decoded in turn as the opening handshake or as a
 * socket packet. The socket decoder moves one position from left to right, so its optional fields
 * are recognised only in wire order. Binary values are put in separately, once the attachments are
 * at hand. Nothing here keeps state between calls.
 */
#include "SocketIOPacket.h"

#include "platform/core/Json.h"

namespace platform::socketio {

namespace {

// Timings beyond a day are as wrong as text: they would overflow the timers.
constexpr qint64 maximumTimingMs = 24LL * 60 * 60 * 1000;

// Folds empty text, malformed JSON and a literal null into one null result, so callers need a
// single check.
nlohmann::json parseOrNull(const QString& text)
{
    if (text.isEmpty())
        return nullptr;
    auto value = json::parseOrDiscarded(text.toUtf8());
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

std::optional<std::chrono::milliseconds> timing(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // An unsigned value of 2^63 or more turns negative in this conversion, so the lower bound
    // rejects it too.
    const auto ms = it->get<qint64>();
    if (ms <= 0 || ms > maximumTimingMs)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// Reads up to 18 decimal digits at `position`; nothing when there is no digit.
std::optional<qint64> readNumber(const QString& text, qsizetype& position)
{
    qint64 value = 0;
    const qsizetype start = position;
    while (position < text.size() && text.at(position) >= QLatin1Char('0') && text.at(position) <= QLatin1Char('9')) {
        // Eighteen digits stay below 10^18, which fits qint64, so the multiplication cannot
        // overflow; a nineteenth digit fails the read.
        if (position - start >= 18)
            return std::nullopt;
        value = value * 10 + (text.at(position).unicode() - '0');
        ++position;
    }
    if (position == start)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<EnginePacket> decodeEnginePacket(const QString& frame)
{
    if (frame.isEmpty())
        return std::nullopt;
    const char16_t type = frame.at(0).unicode();
    // This range check keeps the cast below valid, as the enumerators run from 0 to 6 in wire
    // order.
    if (type < u'0' || type > u'6')
        return std::nullopt;
    return EnginePacket { static_cast<EnginePacket::Type>(type - u'0'), frame.mid(1) };
}

OpenHandshake decodeOpenHandshake(const QString& payload)
{
    OpenHandshake handshake;
    const auto object = parseOrNull(payload);
    if (!object.is_object())
        return handshake;
    if (const auto it = object.find("sid"); it != object.end() && it->is_string())
        handshake.sid = QString::fromStdString(it->get<std::string>());
    if (const auto interval = timing(object, "pingInterval"))
        handshake.pingInterval = *interval;
    if (const auto timeout = timing(object, "pingTimeout"))
        handshake.pingTimeout = *timeout;
    return handshake;
}

std::optional<SocketPacket> decodeSocketPacket(const QString& payload)
{
    if (payload.isEmpty())
        return std::nullopt;
    const char16_t type = payload.at(0).unicode();
    if (type < u'0' || type > u'6')
        return std::nullopt;
    SocketPacket packet;
    packet.type = static_cast<SocketPacket::Type>(type - u'0');
    qsizetype position = 1;
    // For "52-/a,7[]" the count is 2, the namespace "/a", the id 7 and the data "[]"; the position
    // goes from 1 to 3, 6 and 7.
    if (packet.type == SocketPacket::Type::binaryEvent || packet.type == SocketPacket::Type::binaryAck) {
        const auto count = readNumber(payload, position);
        if (!count || *count > maximumAttachments || position >= payload.size()
            || payload.at(position) != QLatin1Char('-'))
            return std::nullopt;
        packet.attachments = int(*count);
        ++position;
    }
    if (position < payload.size() && payload.at(position) == QLatin1Char('/')) {
        const qsizetype comma = payload.indexOf(QLatin1Char(','), position);
        // Without a comma the namespace takes all the remaining text, leaving no id or data.
        packet.nsp = comma < 0 ? payload.mid(position) : payload.mid(position, comma - position);
        position = comma < 0 ? payload.size() : comma + 1;
    }
    // isDigit() also accepts non-ASCII digits, which readNumber() does not, so such a packet is
    // refused.
    if (position < payload.size() && payload.at(position).isDigit()) {
        packet.id = readNumber(payload, position);
        if (!packet.id)
            return std::nullopt;
    }
    const QString rest = payload.mid(position);
    if (!rest.isEmpty()) {
        packet.data = parseOrNull(rest);
        // A literal null is refused as well, so null data in a decoded packet means that none was
        // sent.
        if (packet.data.is_null())
            return std::nullopt;
    }
    return packet;
}

bool fillPlaceholders(nlohmann::json& data, const std::vector<QByteArray>& attachments)
{
    if (data.is_object()) {
        const auto marker = data.find("_placeholder");
        const auto number = data.find("num");
        if (marker != data.end() && marker->is_boolean() && marker->get<bool>() && number != data.end()) {
            // Negative and fractional numbers are not unsigned; with two attachments, only 0 and 1
            // pass.
            if (!number->is_number_unsigned() || number->get<uint64_t>() >= attachments.size())
                return false;
            const QByteArray& bytes = attachments[size_t(number->get<uint64_t>())];
            // The assignment destroys the object that the two iterators point into, so neither may
            // be used after it.
            data = nlohmann::json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            return true;
        }
        for (auto& member : data) {
            // A failure stops the walk but leaves earlier replacements in place, so the data may
            // be partly filled.
            if (!fillPlaceholders(member, attachments))
                return false;
        }
    } else if (data.is_array()) {
        for (auto& element : data) {
            if (!fillPlaceholders(element, attachments))
                return false;
        }
    }
    return true;
}

} // namespace platform::socketio

/*
 * Decodes pages of conversations from JSON and derives an identifier, a display name and a
 * relative date from the decoded fields. A page's decoder asks for its list of conversations, and
 * each conversation for its callee and transcripts, so a bad required value deep inside fails the
 * whole page. Integer fields go through one strict reader. The derived texts are computed on every
 * call and stored nowhere.
 */
#include "DigitalTwinConversation.h"

#include <QHash>
#include <QTimeZone>

namespace kalvo {

using platform::DecodingError;
using platform::json::Json;
using platform::json::optional;
using platform::json::required;

namespace {

// Whole numbers only: 1.5 or "1" fail as a type mismatch.
int64_t requiredInteger(const Json& j, const char* key)
{
    const Json value = required<Json>(j, key);
    // Null is tested first to get its own error kind; the number check below would report it as a
    // type mismatch.
    if (value.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, "Expected Int value but found null instead.", { key });
    if (!value.is_number_integer())
        throw DecodingError(
            DecodingError::Kind::typeMismatch, "Expected to decode Int but found another type.", { key });
    return value.get<int64_t>();
}

QString trimBlanks(const QString& text)
{
    return text.trimmed();
}

} // namespace

QString DigitalTwinConversation::id() const
{
    return callee.id + QLatin1Char('-') + QString::number(sessionEndedAt);
}

QString DigitalTwinConversation::calleeDisplayName() const
{
    // The joining blank is there even when a name is missing, so the loops below strip it: no
    // first name and "Lee" give " Lee", then "Lee". With both missing only the blank remains, and
    // the fallback applies.
    QString name = callee.firstName.value_or(QString()) + QLatin1Char(' ') + callee.lastName.value_or(QString());
    while (name.startsWith(QLatin1Char(' ')) || name.startsWith(QLatin1Char('\t')))
        name.remove(0, 1);
    while (name.endsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char('\t')))
        name.chop(1);
    return name.isEmpty() ? QStringLiteral("Anonymous User") : name;
}

QString DigitalTwinConversation::relativeDateText(const QDateTime& now) const
{
    // Positive when the session ended before `now`. The sign picks the wording, the magnitude the
    // unit.
    const qint64 seconds = QDateTime::fromSecsSinceEpoch(sessionEndedAt, Qt::UTC).secsTo(now);
    const qint64 magnitude = seconds < 0 ? -seconds : seconds;
    struct Unit {
        qint64 seconds;
        const char* singular;
        const char* plural;
    };
    // Largest unit first, since the loop stops at the first one that fits; a year counts as 365
    // days and a month as 30.
    static const Unit units[] = { { 31536000, "year", "years" }, { 2592000, "month", "months" },
        { 604800, "week", "weeks" }, { 86400, "day", "days" }, { 3600, "hour", "hours" }, { 60, "minute", "minutes" },
        { 1, "second", "seconds" } };
    for (const Unit& unit : units) {
        if (magnitude >= unit.seconds) {
            // Division drops the rest: 5400 seconds give "1 hour ago", and -7200 give "in 2
            // hours".
            const qint64 count = magnitude / unit.seconds;
            const QString text
                = QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? unit.singular : unit.plural));
            return seconds >= 0 ? text + QStringLiteral(" ago") : QStringLiteral("in ") + text;
        }
    }
    // Reached only when the two times are zero seconds apart.
    return QStringLiteral("now");
}

size_t qHash(const DigitalTwinConversation::Transcript& transcript, size_t seed)
{
    // Covers the same three fields that equality compares, so equal transcripts hash alike.
    return qHashMulti(seed, transcript.text, transcript.role, transcript.timeStamp);
}

void from_json(const Json& j, DigitalTwinConversation::Callee& value)
{
    value.id = required<QString>(j, "id");
    value.firstName = optional<QString>(j, "firstName");
    value.lastName = optional<QString>(j, "lastName");
    value.mentorId = optional<QString>(j, "mentorId");
    // Clears what a reused `value` may still hold, because the code below assigns only a usable
    // URL. Text that is no valid URL leaves the picture out instead of failing the callee.
    value.profileImageUrl.reset();
    if (const auto text = optional<QString>(j, "profileImageUrl")) {
        const QString trimmed = trimBlanks(*text);
        if (!trimmed.isEmpty()) {
            const QUrl url(trimmed, QUrl::StrictMode);
            if (url.isValid())
                value.profileImageUrl = url;
        }
    }
}

void from_json(const Json& j, DigitalTwinConversation::Transcript& value)
{
    value.text = required<QString>(j, "text");
    value.role = required<QString>(j, "role");
    value.timeStamp = requiredInteger(j, "timeStamp");
}

void from_json(const Json& j, DigitalTwinConversation& value)
{
    value.title = optional<QString>(j, "title");
    value.callee = required<DigitalTwinConversation::Callee>(j, "callee");
    value.transcripts = required<std::vector<DigitalTwinConversation::Transcript>>(j, "transcripts");
    value.summary = optional<QString>(j, "summary");
    value.shortSummary = optional<QString>(j, "shortSummary");
    value.sessionEndedAt = requiredInteger(j, "sessionEndedAt");
}

void from_json(const Json& j, DigitalTwinConversationsResponse& value)
{
    value.success = required<bool>(j, "success");
    value.data = required<std::vector<DigitalTwinConversation>>(j, "data");
    value.pageIndex = requiredInteger(j, "pageIndex");
    value.pageSize = requiredInteger(j, "pageSize");
    value.totalCount = requiredInteger(j, "totalCount");
}

} // namespace kalvo

#pragma once

#include "platform/core/Error.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kalvo {

// One validated "kalvo-companion://" link. Parsed from the raw text: QUrl would lower-case the
// scheme, and the scheme must match exactly.
class DeeplinkParser {
public:
    enum class Objects { companion };
    enum class Actions { add, start };
    enum class Failure { invalidFormat, invalidScheme, invalidObject, invalidAction, invalidResult };

    static constexpr const char* scheme = "kalvo-companion";

    // Fails with the rule the text broke; nothing of a refused link survives.
    static platform::Result<DeeplinkParser, Failure> parse(const QString& url);

    QString url;
    Objects object = Objects::companion;
    Actions action = Actions::add;
    // The path components after the object and action; the first is the companion's id.
    std::optional<QStringList> query;

private:
    DeeplinkParser() = default;
};

QString toString(DeeplinkParser::Objects object);
QString toString(DeeplinkParser::Actions action);
QString toString(DeeplinkParser::Failure failure);
std::optional<DeeplinkParser::Actions> actionFromString(const QString& text);
std::optional<DeeplinkParser::Objects> objectFromString(const QString& text);

} // namespace kalvo

/*
 * Turns a link string into a DeeplinkParser value, or into the Failure of the first check it
 * misses. parse() tests the scheme, splits the rest at slashes and accepts two shapes:
 * cloning-success with one id, treated as an add, or companion, an action and one or more ids. The
 * ids of both shapes pass the same character check before a link is returned. The string helpers
 * match whole words, case-sensitively.
 */
#include "DeeplinkParser.h"

namespace kalvo {

namespace {

const QString kPrefix = QStringLiteral("kalvo-companion://");

// The scheme as RFC 3986 delimits it: letters first, then letters, digits, "+", "-", ".".
std::optional<QString> rawScheme(const QString& url)
{
    const auto colon = url.indexOf(QLatin1Char(':'));
    // Covers a missing colon (-1) and a leading one (0), so the candidate has a first character to
    // test below.
    if (colon <= 0)
        return std::nullopt;
    const auto candidate = url.left(colon);
    // isLetter() also accepts letters outside ASCII, hence the extra limit.
    if (!candidate.at(0).isLetter() || candidate.at(0).unicode() > 0x7f)
        return std::nullopt;
    for (const QChar c : candidate) {
        const bool allowed = (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == QLatin1Char('+')
            || c == QLatin1Char('-') || c == QLatin1Char('.');
        if (!allowed)
            return std::nullopt;
    }
    return candidate;
}

// Ids end up in backend paths and cache file names: only unreserved URL characters, and never a
// dot segment, so a link cannot walk up a path or smuggle an encoded "/" or a query.
bool isSafeComponent(const QString& component)
{
    // Dots are allowed characters, so the loop below would let these two through.
    if (component == QLatin1String(".") || component == QLatin1String(".."))
        return false;
    for (const QChar c : component) {
        const auto code = c.unicode();
        const bool unreserved = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z')
            || (code >= '0' && code <= '9') || code == '-' || code == '.' || code == '_' || code == '~';
        if (!unreserved)
            return false;
    }
    return true;
}

// Needs a non-empty first id. Later components may be empty, since an empty string has no
// character for isSafeComponent() to reject.
bool isSafeQuery(const QStringList& query)
{
    if (query.isEmpty() || query.first().isEmpty())
        return false;
    for (const auto& component : query) {
        if (!isSafeComponent(component))
            return false;
    }
    return true;
}

} // namespace

platform::Result<DeeplinkParser, DeeplinkParser::Failure> DeeplinkParser::parse(const QString& url)
{
    const auto foundScheme = rawScheme(url);
    if (!foundScheme || *foundScheme != QLatin1String(scheme))
        return Failure::invalidScheme;

    QString rest = url;
    rest.remove(kPrefix);
    // Empty parts are kept so that positions stay fixed: "companion//a1" gives three parts and
    // fails with invalidAction, instead of a1 moving into the action's place.
    const QStringList components = rest.split(QLatin1Char('/'), Qt::KeepEmptyParts);

    DeeplinkParser link;
    if (components.size() < 2)
        return Failure::invalidFormat;
    // Two parts are only ever the cloning result, so "companion/add" without an id ends as
    // invalidResult, not invalidFormat.
    if (components.size() == 2) {
        if (components.at(0) != QLatin1String("cloning-success"))
            return Failure::invalidResult;
        link.action = Actions::add;
        link.query = QStringList { components.at(1) };
    } else {
        if (!objectFromString(components.at(0)))
            return Failure::invalidObject;
        const auto action = actionFromString(components.at(1));
        if (!action)
            return Failure::invalidAction;
        link.action = *action;
        // For "companion/start/a1/b2" this leaves a1 and b2; for "companion/add/" it leaves one
        // empty string, which isSafeQuery() refuses.
        link.query = components.mid(2);
    }
    if (!isSafeQuery(*link.query))
        return Failure::invalidFormat;
    // Both shapes yield this object; the value from objectFromString() is only tested for
    // presence, so a second kind of object would need a change here.
    link.object = Objects::companion;
    link.url = url;
    return link;
}

QString toString(DeeplinkParser::Objects object)
{
    switch (object) {
    case DeeplinkParser::Objects::companion:
        return QStringLiteral("companion");
    }
    return {};
}

QString toString(DeeplinkParser::Actions action)
{
    switch (action) {
    case DeeplinkParser::Actions::add:
        return QStringLiteral("add");
    case DeeplinkParser::Actions::start:
        return QStringLiteral("start");
    }
    return {};
}

// Gives the enumerator's own name; the empty string is reached only by a value outside the
// enumeration.
QString toString(DeeplinkParser::Failure failure)
{
    switch (failure) {
    case DeeplinkParser::Failure::invalidFormat:
        return QStringLiteral("invalidFormat");
    case DeeplinkParser::Failure::invalidScheme:
        return QStringLiteral("invalidScheme");
    case DeeplinkParser::Failure::invalidObject:
        return QStringLiteral("invalidObject");
    case DeeplinkParser::Failure::invalidAction:
        return QStringLiteral("invalidAction");
    case DeeplinkParser::Failure::invalidResult:
        return QStringLiteral("invalidResult");
    }
    return {};
}

// The inverse of toString for actions, so a new action has to be added to both. parse() reports no
// match as invalidAction.
std::optional<DeeplinkParser::Actions> actionFromString(const QString& text)
{
    if (text == QLatin1String("add"))
        return DeeplinkParser::Actions::add;
    if (text == QLatin1String("start"))
        return DeeplinkParser::Actions::start;
    return std::nullopt;
}

std::optional<DeeplinkParser::Objects> objectFromString(const QString& text)
{
    if (text == QLatin1String("companion"))
        return DeeplinkParser::Objects::companion;
    return std::nullopt;
}

} // namespace kalvo

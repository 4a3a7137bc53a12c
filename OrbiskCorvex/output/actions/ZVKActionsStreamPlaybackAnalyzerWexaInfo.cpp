/*
 * Turns one stream command into the state a player needs to show an overlay item. Resource and
 * thumbnail paths first get their base path and then become URL text, from which the identifiers
 * of linked documents are read. The comparison works on the identifier and that finished URL text,
 * so it depends on the filling step having run, which the constructor sees to.
 */
#include "ZVKActionsStreamPlaybackAnalyzerWexaInfo.h"

#include "OrbiskCorvex/output/actions/ZVKURLText.h"

namespace {

std::string withBasePath(std::string path, const std::optional<std::string>& base)
{
    const std::string placeholder = kPerformanceBaseURL;
    // Only a path that begins with the placeholder is touched, but then each occurrence in it is
    // replaced. Without a base the placeholder is simply cut out.
    if (!path.starts_with(placeholder))
        return path;
    const std::string replacement = base.value_or(std::string());
    // Stepping over the inserted text keeps the loop finite even if the base itself contains the
    // placeholder.
    for (size_t at = 0; (at = path.find(placeholder, at)) != std::string::npos; at += replacement.size())
        path.replace(at, placeholder.size(), replacement);
    return path;
}

// The text as a URL, or the file URL of a path.
std::optional<std::string> urlText(const std::string& text)
{
    if (ZVKActionsStreamCommand::isResourceWithUrlScheme(text))
        return text;
    if (text.empty())
        return std::nullopt;
    return "file://" + text;
}

} // namespace

ZVKActionsStreamPlaybackAnalyzerWexaInfo::ZVKActionsStreamPlaybackAnalyzerWexaInfo(
    const ZVKActionsStreamCommand& command)
{
    fillWithCommandData(command);
}

void ZVKActionsStreamPlaybackAnalyzerWexaInfo::fillWithCommandData(const ZVKActionsStreamCommand& command)
{
    identifier = command.viewIdentifier();
    contentType = command.contentType;
    time = command.time;
    oldOrbiskMigrated = command.migrated;
    // The base path goes in before urlText, which would otherwise put the file prefix in front of
    // the placeholder.
    const std::string resource = withBasePath(command.resourceFullPath.value_or(std::string()), command.basePath());
    if (!ZVKIsBlank(resource)) {
        url = urlText(resource);
        orbiskIDToOpen = command.isCommandURLOrbiskReference() && url ? orbiskIDToOpenFromURL(*url) : std::nullopt;
        oldOrbiskIDToOpen = command.isCommandURLOldOrbiskReference() && url
            ? ZVKActionsStreamCommand::oldOrbiskIdentifierFromURL(*url)
            : std::nullopt;
    } else {
        url.reset();
        orbiskIDToOpen.reset();
    }
    transform = command.transform;
    widgetMode = command.widgetMode;
    widgetVersion = command.widgetVersion;
    title = command.title;
    // The member defaults to false, and the analyzer returns only infos with this flag set.
    visible = true;
    drawSystemBorders = command.drawSystemBorders;
    liveWidget = command.live;
    pausePlaybackOnInteraction = command.pausePlaybackOnInteraction;
    const std::string thumbnail = withBasePath(command.thumbnailFullPath.value_or(std::string()), command.basePath());
    if (!thumbnail.empty())
        thumbnailURL = urlText(thumbnail);
}

bool ZVKActionsStreamPlaybackAnalyzerWexaInfo::isEqualToWexa(
    const ZVKActionsStreamPlaybackAnalyzerWexaInfo* other) const
{
    // An info equals itself even without an identifier; two different infos that lack one are
    // never equal.
    if (other == this)
        return true;
    if (!other || !identifier || !other->identifier || *identifier != *other->identifier)
        return false;
    const bool blank = ZVKIsBlank(url);
    const bool otherBlank = ZVKIsBlank(other->url);
    // The texts are compared only when neither is blank, which also guards the dereference. One
    // blank and one filled URL are unequal.
    return (blank && otherBlank) || (!blank && !otherBlank && *url == *other->url);
}

// Walks the query part by part and returns the first match as it stands there. With id as the
// name, "a=1&id=7" passes over "a=1" and gives "7".
std::optional<std::string> ZVKActionsStreamPlaybackAnalyzerWexaInfo::orbiskIDToOpenFromURL(const std::string& text)
{
    const auto parsed = ZVKURLText::parse(text);
    if (!parsed || parsed->scheme != kZVKActionsStreamOrbiskTramellSchemeName
        || parsed->host != kZVKActionsStreamOrbiskTramellHostName || !parsed->query)
        return std::nullopt;
    size_t from = 0;
    const std::string& query = *parsed->query;
    for (;;) {
        const size_t amp = query.find('&', from);
        const std::string part = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
        const size_t equals = part.find('=');
        // A part counts only with exactly one equals sign, so "id=a=b" is passed over, while "id="
        // gives an empty string and not nullopt.
        if (equals != std::string::npos && part.find('=', equals + 1) == std::string::npos
            && part.substr(0, equals) == kZVKActionsStreamOrbiskTramellParameterName)
            return part.substr(equals + 1);
        // Must come before the step below, as npos + 1 wraps to 0 and the search would start over
        // without end.
        if (amp == std::string::npos)
            return std::nullopt;
        from = amp + 1;
    }
}

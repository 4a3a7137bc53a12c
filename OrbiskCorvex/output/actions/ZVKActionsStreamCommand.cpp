/*
 * Converts one timed overlay event to and from its stream attributes, and puts lists of such
 * events in order. Stored paths carry a placeholder for the base folder, which the reader swaps
 * for the real folder and the writer puts back. The reader builds a command step by step and gives
 * null as soon as a rule fails; the writer mirrors its rules, so a change to one side usually
 * needs the same change on the other. Equality and hash cover the same fields and must stay in
 * step. Sorting looks only at time, command type and view identifier.
 */
#include "ZVKActionsStreamCommand.h"

#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLProperties.h"
#include "OrbiskCorvex/output/actions/ZVKURLText.h"
#include "OrbiskCorvex/output/utilities/ZVKTransformStrings.h"
#include "OrbiskCorvex/output/utilities/_ZVKDecimalText.h"

#include <QChar>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

// This scheme and the host below together mark a link that isCommandURLOrbiskReference accepts.
// The "orbisk" scheme further down belongs to the older form, whose identifier sits in the host
// part.
const char kZVKActionsStreamOrbiskTramellSchemeName[] = "rb-player";
const char kZVKActionsStreamOrbiskTramellHostName[] = "load-orbisk";
const char kZVKActionsStreamOrbiskTramellParameterName[] = "id";
const char kZVKActionsStreamOrbiskSchemeName[] = "orbisk";
const char kZVKActionsStreamComponentTramellOrbiskId[] = "orbisk-id";
// Written into stored paths by pathInArchiveForPath and replaced by storedPath on reading. Streams
// already saved contain this exact text, so changing it would leave their paths unexpanded.
const char kPerformanceBaseURL[] = "($PERFORMANCE_BASE_URL)";

namespace {

// Indexed by the numeric value of ZVKActionsStreamCommandType, so the order must follow the enum:
// "move" is entry 2, as is ZVKActionsStreamCommandTypeMove.
constexpr const char* kCommandTypeNames[]
    = { "none", "create", "move", "navigate", "close", "bring_to_front", "page_changed" };
// Indexed by ZVKActionsStreamContentType. Entry 0 is null because "none" has no name in the
// stream, so lookups start at 1 and never compare a string with a null pointer.
constexpr const char* kContentTypeNames[] = { nullptr, "image", "html", "video" };

// Maps -1 to 0 so that later tests need to compare with real versions only.
int normalisedVersion(int version)
{
    return version == ZVKActionsStreamVersionDefault ? ZVKActionsStreamVersion1_0 : version;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    // Text of white space only has to leave here, since substr with npos as its start would throw.
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

std::string lowered(std::string text)
{
    // The byte is taken as unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a signed char above 0x7F would give.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// One "/" between the parts, never two.
std::string joinedPath(const std::string& base, const std::string& component)
{
    // An empty part adds no slash, so joining a folder with an empty relative path gives the
    // folder unchanged.
    if (base.empty())
        return component;
    if (component.empty())
        return base;
    const bool baseSlash = base.back() == '/';
    const bool componentSlash = component.front() == '/';
    if (baseSlash && componentSlash)
        return base + component.substr(1);
    if (baseSlash || componentSlash)
        return base + component;
    return base + "/" + component;
}

std::string lastPathComponent(const std::string& path)
{
    std::string p = path;
    // Trailing slashes go first, so "a/b//" yields "b". One character is always left, which keeps
    // the root "/" from being emptied; its last component then comes out as the empty text.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string pathExtension(const std::string& path)
{
    const std::string last = lastPathComponent(path);
    const auto dot = last.rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".png" has none, while
    // "a.tar.gz" gives "gz".
    return dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot + 1);
}

const std::string* attribute(const ZVKDictionary& attributes, const char* name)
{
    // Parsed attributes carry a leading underscore in their keys. serializeWithVersion writes the
    // same names without it, so its result cannot be handed straight back to the reader.
    return attributes.value(std::string("_") + name).toString();
}

std::optional<std::string> optionalAttribute(const ZVKDictionary& attributes, const char* name)
{
    if (const std::string* text = attribute(attributes, name))
        return *text;
    return std::nullopt;
}

// The url/thumb reading: the placeholder replaced by the base directory, then trimmed; blank
// counts as absent.
std::optional<std::string> storedPath(const std::optional<std::string>& text, const std::optional<std::string>& base)
{
    if (!text)
        return std::nullopt;
    std::string path = *text;
    // Replacement starts only when the text begins with the placeholder, but then covers every
    // occurrence in it.
    if (base && path.starts_with(kPerformanceBaseURL)) {
        const std::string placeholder = kPerformanceBaseURL;
        // The search resumes behind the inserted folder. A base path that itself contains the
        // placeholder would otherwise be expanded again and again without end.
        for (size_t at = 0; (at = path.find(placeholder, at)) != std::string::npos; at += base->size())
            path.replace(at, placeholder.size(), *base);
    }
    path = trimmed(path);
    if (path.empty())
        return std::nullopt;
    return path;
}

// A resource_id-like name: a URL text as it is, else a file in the base directory.
std::optional<std::string> resourceFromIdentifier(const std::string& name, const std::optional<std::string>& base)
{
    // The scheme test comes first, so a full URL is accepted even when there is no base directory;
    // a plain name without one yields nothing.
    if (ZVKActionsStreamCommand::isResourceWithUrlScheme(name))
        return name;
    if (!base)
        return std::nullopt;
    return joinedPath(*base, name);
}

// Decodes one UTF-8 code point at `i`; false on a malformed sequence.
bool nextCodePoint(const std::string& text, size_t& i, char32_t& codePoint, size_t& length)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length: 0xE2 shifted right by 4 is 14, so three
    // bytes.
    length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size())
        return false;
    codePoint = length == 1 ? c : length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
    // Each following byte adds its low six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC, the euro sign, which isSymbol then finds to be a currency symbol.
    for (size_t k = 1; k < length; ++k)
        codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    return true;
}

// Goes by the Unicode general category, so ASCII characters such as "+", "=" and "$" count as
// symbols too. The percent sign is punctuation and does not, so it gets escaped and cannot be
// mistaken for the start of an escape.
bool isSymbol(char32_t codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        return false;
    }
}

// Every byte escaped except those of Unicode symbols.
std::string encodedTitle(const std::string& title)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < title.size();) {
        char32_t codePoint = 0;
        size_t length = 1;
        const bool decoded = nextCodePoint(title, i, codePoint, length);
        // The choice is made for the whole code point, so the bytes of one character are either
        // all kept or all escaped: "a$" becomes "%61$".
        const bool keep = decoded && isSymbol(codePoint);
        for (size_t k = 0; k < length; ++k) {
            const unsigned char byte = static_cast<unsigned char>(title[i + k]);
            if (keep) {
                out += char(byte);
            } else {
                out += '%';
                out += kDigits[byte >> 4];
                out += kDigits[byte & 15];
            }
        }
        i += length;
    }
    return out;
}

// "%f" in the C locale whatever the process's locale; any float fits.
std::string timeText(float time)
{
    char text[64];
    // The largest float has 39 digits before the point; with a sign, the point and six decimals
    // that is 47 characters, within the 64. No terminating zero is written, so the string is built
    // from the end pointer. 1.5 gives "1.500000".
    const auto result = std::to_chars(text, text + sizeof text, double(time), std::chars_format::fixed, 6);
    return std::string(text, result.ptr);
}

} // namespace

bool ZVKIsBlank(const std::optional<std::string>& text)
{
    return !text || text->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

ZVKActionsStreamCommand::ZVKActionsStreamCommand(
    std::optional<std::string> basePath, std::optional<std::string> viewIdentifier)
    : m_viewIdentifier(std::move(viewIdentifier))
    , m_basePath(std::move(basePath))
{
}

ZVKActionsStreamCommandRef ZVKActionsStreamCommand::copy() const
{
    return std::make_shared<ZVKActionsStreamCommand>(*this);
}

// The copy keeps every other field, the base path included; passing no identifier clears the one
// it had.
ZVKActionsStreamCommandRef ZVKActionsStreamCommand::copyWithViewIdentifier(
    const std::optional<std::string>& viewIdentifier) const
{
    auto copied = copy();
    copied->m_viewIdentifier = viewIdentifier;
    return copied;
}

bool ZVKActionsStreamCommand::bothNilOrEqualString(
    const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    // Absent and empty are different here: an absent title does not equal an empty one.
    if (!a && !b)
        return true;
    return a && b && *a == *b;
}

bool ZVKActionsStreamCommand::isEqualToActionsStreamCommand(const ZVKActionsStreamCommand& o) const
{
    // Times are compared exactly, with no tolerance, so a command whose time is NaN does not even
    // equal itself. A field added here should be considered for hash() as well, and one added only
    // to hash() would break the rule that equal commands hash alike.
    return bothNilOrEqualString(m_viewIdentifier, o.m_viewIdentifier)
        && bothNilOrEqualString(resourceFullPath, o.resourceFullPath)
        && bothNilOrEqualString(thumbnailFullPath, o.thumbnailFullPath) && bothNilOrEqualString(title, o.title)
        && bothNilOrEqualString(widgetVersion, o.widgetVersion) && transform == o.transform && time == o.time
        && widgetMode == o.widgetMode && drawSystemBorders == o.drawSystemBorders && live == o.live
        && pausePlaybackOnInteraction == o.pausePlaybackOnInteraction && migrated == o.migrated
        && commandType == o.commandType && contentType == o.contentType && urlProperties == o.urlProperties;
}

// Folds the fields together with XOR, an absent text counting as 0. Different commands may share a
// value, so a match still has to be confirmed by the equality test.
std::size_t ZVKActionsStreamCommand::hash() const
{
    const std::hash<std::string> text;
    auto optionalHash = [&](const std::optional<std::string>& s) { return s ? text(*s) : 0; };
    std::size_t h = optionalHash(m_viewIdentifier) ^ optionalHash(resourceFullPath) ^ optionalHash(thumbnailFullPath)
        ^ optionalHash(title) ^ optionalHash(widgetVersion);
    h ^= text(ZVKOrbiskTransformStringWithAffineTransform(transform)) ^ std::hash<float>()(time);
    // The five flags take bits 0 to 4: live alone contributes 4, migrated alone 16.
    h ^= std::size_t(widgetMode) ^ (std::size_t(drawSystemBorders) << 1) ^ (std::size_t(live) << 2)
        ^ (std::size_t(pausePlaybackOnInteraction) << 3) ^ (std::size_t(migrated) << 4);
    h ^= std::hash<unsigned>()(commandType) ^ (std::hash<int>()(contentType) << 8)
        ^ (std::hash<unsigned>()(urlProperties) << 16);
    return h;
}

bool ZVKActionsStreamCommand::isViewIdentifierAreHash() const
{
    // An absent identifier reads as the empty text and so gives false.
    return viewIdentifier().size() > 31;
}

// The version is accepted but not used: every version is read the same way, and an absent
// attribute means false.
bool ZVKActionsStreamCommand::boolValueFromString(const std::optional<std::string>& text, int)
{
    return text && ZVKBoolValueOfString(*text);
}

std::string ZVKActionsStreamCommand::stringValueForBool(bool value, int version)
{
    // Version 1.4 writes words, the others digits. The default version becomes 1.0 first and so
    // writes "1" or "0".
    if (normalisedVersion(version) == ZVKActionsStreamVersion1_4)
        return value ? "true" : "false";
    return value ? "1" : "0";
}

// The match is exact and case-sensitive. "none" is a valid name and gives type 0, which differs
// from the empty result for an unknown name.
std::optional<ZVKActionsStreamCommandType> ZVKActionsStreamCommand::commandTypeWithString(const std::string& name)
{
    for (unsigned i = 0; i < std::size(kCommandTypeNames); ++i) {
        if (name == kCommandTypeNames[i])
            return ZVKActionsStreamCommandType(i);
    }
    return std::nullopt;
}

std::optional<std::string> ZVKActionsStreamCommand::stringWithCommandType(unsigned commandType)
{
    // The parameter is a plain unsigned, so a value past the table can arrive and must not be used
    // as an index.
    if (commandType >= std::size(kCommandTypeNames))
        return std::nullopt;
    return std::string(kCommandTypeNames[commandType]);
}

ZVKActionsStreamContentType ZVKActionsStreamCommand::contentTypeWithString(const std::string& name)
{
    for (int i = 1; i < int(std::size(kContentTypeNames)); ++i) {
        if (name == kContentTypeNames[i])
            return ZVKActionsStreamContentType(i);
    }
    // An unknown name is not an error here, unlike an unknown command type: the reader keeps the
    // command with content type none.
    return ZVKActionsStreamContentTypeNone;
}

std::optional<std::string> ZVKActionsStreamCommand::stringWithContentType(int contentType)
{
    if (contentType < 1 || contentType >= int(std::size(kContentTypeNames)))
        return std::nullopt;
    return std::string(kContentTypeNames[contentType]);
}

ZVKActionsStreamCommandRef ZVKActionsStreamCommand::deserializeWithDictionary(
    const ZVKDictionary& attributes, const std::optional<std::string>& baseDirectory, int actionsStreamVersion)
{
    const std::optional<std::string> url = storedPath(optionalAttribute(attributes, "url"), baseDirectory);
    const std::optional<std::string> thumb = storedPath(optionalAttribute(attributes, "thumb"), baseDirectory);
    const std::string* resourceId = attribute(attributes, "resource_id");
    // Only presence is tested, and the dereferences further down rely on it. An empty value
    // passes; for content_type that has a meaning of its own, handled below.
    for (const char* required : { "content_type", "id", "time", "transform", "type", "widget" }) {
        if (!attribute(attributes, required))
            return nullptr;
    }
    // A blank url counts as missing because storedPath has dropped it, while resource_id counts as
    // soon as the attribute exists, even when empty.
    if (!url && !resourceId)
        return nullptr;
    const int version = normalisedVersion(actionsStreamVersion);
    auto command = std::make_shared<ZVKActionsStreamCommand>(baseDirectory);

    const auto type = commandTypeWithString(*attribute(attributes, "type"));
    if (!type)
        return nullptr;
    command->commandType = *type;
    command->widgetMode = boolValueFromString(optionalAttribute(attributes, "widget"), version);
    if (command->widgetMode) {
        // Only widgets get a version. When the attribute is blank the stream version decides: "2"
        // for 1.4 and "1" for the rest.
        const auto widgetVersion = optionalAttribute(attributes, "widget_version");
        if (!ZVKIsBlank(widgetVersion))
            command->widgetVersion = widgetVersion;
        else
            command->widgetVersion = version == ZVKActionsStreamVersion1_4 ? "2" : "1";
    }
    command->updateViewIdentifier(*attribute(attributes, "id"));
    // A time that is no finite number cannot be placed on the timeline, nor sorted.
    command->time = _ZVKLeadingDecimal<float>(*attribute(attributes, "time")).value_or(0.0f);
    // If the parser gives no value the time has become 0 and the command stays; this test turns
    // away infinities and NaN only.
    if (!std::isfinite(command->time))
        return nullptr;
    command->resourceFullPath = url;
    command->thumbnailFullPath = thumb;
    if (const std::string* title = attribute(attributes, "title"))
        command->title = ZVKPercentDecoded(*title);

    // A non-empty resource_id wins over url, even when it resolves to nothing because it is a
    // plain name and no base directory was given. This must happen before the content type is
    // guessed from the path.
    if (resourceId && !resourceId->empty())
        command->resourceFullPath = resourceFromIdentifier(*resourceId, baseDirectory);
    // recordable_item_id is the fallback when thumbnail_id is missing or empty. Whichever is used
    // replaces the path taken from thumb.
    const std::string* thumbnailId = attribute(attributes, "thumbnail_id");
    if (!thumbnailId || thumbnailId->empty())
        thumbnailId = attribute(attributes, "recordable_item_id");
    if (thumbnailId && !thumbnailId->empty())
        command->thumbnailFullPath = resourceFromIdentifier(*thumbnailId, baseDirectory);

    command->transform
        = CGAffineTransformWithZVKOrbiskTransformString(*attribute(attributes, "transform"))->internalTransform();

    const std::string& contentType = *attribute(attributes, "content_type");
    // "web" is read as another name for html. The writer uses the table's names, so such a command
    // is saved as "html".
    if (!contentType.empty()) {
        command->contentType
            = contentType == "web" ? ZVKActionsStreamContentTypeHtml : contentTypeWithString(contentType);
    } else {
        command->contentType = ZVKActionsStreamContentTypeHtml;
        // With an empty content_type the file name decides, regardless of case: "photo.PNG" is an
        // image, while "clip.mp4", "photo.jpeg" or a missing path stay html.
        const std::string extension = lowered(pathExtension(command->resourceFullPath.value_or(std::string())));
        if (extension == "png" || extension == "jpg")
            command->contentType = ZVKActionsStreamContentTypeImage;
    }

    command->drawSystemBorders = boolValueFromString(optionalAttribute(attributes, "draw_system_border"), version);
    command->live = boolValueFromString(optionalAttribute(attributes, "live"), version);
    // Before 1.4 a live item never pauses on interaction, whatever its attribute says; from 1.4
    // the attribute is obeyed. serializeWithVersion applies the same rule when writing.
    if (version != ZVKActionsStreamVersion1_4 && command->live)
        command->pausePlaybackOnInteraction = false;
    else
        command->pausePlaybackOnInteraction
            = boolValueFromString(optionalAttribute(attributes, "pause_video_on_interaction"), version);
    if (const std::string* properties = attribute(attributes, "url_properties"))
        command->urlProperties = ZVKActionsStreamURLPropertiesFromString(*properties);
    command->migrated = boolValueFromString(optionalAttribute(attributes, "migrated"), version);
    return command;
}

ZVKDictionary ZVKActionsStreamCommand::serializeWithVersion(int actionsStreamVersion) const
{
    const int version = normalisedVersion(actionsStreamVersion);
    ZVKDictionary attributes;
    // The type and content type are left out when they have no name, which for the content type
    // includes none.
    if (auto name = commandTypeAsString())
        attributes.set("type", *name);
    if (auto name = contentTypeAsString())
        attributes.set("content_type", *name);
    attributes.set("widget", stringValueForBool(widgetMode, version));
    if (widgetMode && !ZVKIsBlank(widgetVersion))
        attributes.set("widget_version", *widgetVersion);
    // Written only when set, since the reader takes a missing attribute as false.
    if (migrated)
        attributes.set("migrated", "1");
    attributes.set("id", viewIdentifier());
    attributes.set("time", timeText(time));
    if (!ZVKIsBlank(title))
        attributes.set("title", encodedTitle(*title));
    attributes.set("transform", ZVKOrbiskTransformStringWithAffineTransform(transform));
    // The stored form has the placeholder in place of the base folder, so the document can be
    // moved; storedPath undoes this on reading.
    if (!ZVKIsBlank(resourceFullPath))
        attributes.set("url", resourcePathInArchive().value_or(std::string()));
    if (!ZVKIsBlank(thumbnailFullPath))
        attributes.set("thumb", thumbnailPathInArchive().value_or(std::string()));
    attributes.set("draw_system_border", stringValueForBool(drawSystemBorders, version));
    attributes.set("live", stringValueForBool(live, version));
    // Saving a live command in an older version drops the pause flag from the output only; the
    // command itself keeps it.
    const bool pause = pausePlaybackOnInteraction && (version == ZVKActionsStreamVersion1_4 || !live);
    attributes.set("pause_video_on_interaction", stringValueForBool(pause, version));
    if (urlProperties != 0)
        attributes.set("url_properties", ZVKSerializeActionStreamURLProperties(urlProperties));
    return ZVKDictionary { { "__attributes", std::move(attributes) } };
}

// Tells URLs from file paths. Texts that pass are left untouched by pathInArchiveForPath,
// pathWithoutHierarchyForPath and updateBasePath, as they do not depend on the document folder.
bool ZVKActionsStreamCommand::isResourceWithUrlScheme(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return false;
    const auto url = ZVKURLText::parse(*text);
    return url && !url->scheme.empty();
}

std::optional<std::string> ZVKActionsStreamCommand::stringTrimmingPrefix(
    const std::optional<std::string>& text, const std::optional<std::string>& prefix)
{
    // Text that does not start with the prefix comes back whole, as does any text when the prefix
    // is blank. Cutting "/docs" from "/docs/a.png" leaves "/a.png" with its slash, which
    // joinedPath copes with.
    if (!text || ZVKIsBlank(prefix) || !text->starts_with(*prefix))
        return text;
    return text->substr(prefix->size());
}

std::optional<std::string> ZVKActionsStreamCommand::resourceRelativePath() const
{
    return stringTrimmingPrefix(resourceFullPath, m_basePath);
}

std::optional<std::string> ZVKActionsStreamCommand::thumbnailRelativePath() const
{
    return stringTrimmingPrefix(thumbnailFullPath, m_basePath);
}

std::optional<std::string> ZVKActionsStreamCommand::pathInArchiveForPath(const std::optional<std::string>& path) const
{
    if (!path || isResourceWithUrlScheme(path))
        return path;
    // With base "/docs", "/docs/a.png" becomes the placeholder followed by "/a.png". A path
    // elsewhere is returned as it is, so it still points outside the document.
    if (!ZVKIsBlank(m_basePath)) {
        if (path->starts_with(*m_basePath))
            return joinedPath(kPerformanceBaseURL, path->substr(m_basePath->size()));
        return path;
    }
    // Without a base path the text is taken as relative to the document folder already.
    return joinedPath(kPerformanceBaseURL, *path);
}

std::optional<std::string> ZVKActionsStreamCommand::pathWithoutHierarchyForPath(
    const std::optional<std::string>& path) const
{
    if (!path || isResourceWithUrlScheme(path))
        return path;
    // Folders are dropped, so "/docs/x/a.png" and "/docs/y/a.png" both give the same result;
    // callers that need distinct files must keep the names unique.
    return joinedPath(kPerformanceBaseURL, lastPathComponent(*path));
}

void ZVKActionsStreamCommand::updateBasePath(const std::string& newBasePath)
{
    // The relative part is cut off with the old base path, so m_basePath may change only after
    // both paths are rebuilt. Moving from "/old" to "/new" turns "/old/a.png" into "/a.png" and
    // then "/new/a.png".
    if (resourceFullPath && !isResourceWithUrlScheme(resourceFullPath))
        resourceFullPath = joinedPath(newBasePath, resourceRelativePath().value_or(std::string()));
    if (thumbnailFullPath && !isResourceWithUrlScheme(thumbnailFullPath))
        thumbnailFullPath = joinedPath(newBasePath, thumbnailRelativePath().value_or(std::string()));
    m_basePath = newBasePath;
}

bool ZVKActionsStreamCommand::isCommandURLOrbiskReference() const
{
    if (!resourceFullPath || resourceFullPath->empty())
        return false;
    const auto url = ZVKURLText::parse(*resourceFullPath);
    // Only scheme and host are compared; the link passes whether or not it carries an identifier.
    return url && url->scheme == kZVKActionsStreamOrbiskTramellSchemeName
        && url->host == kZVKActionsStreamOrbiskTramellHostName;
}

bool ZVKActionsStreamCommand::isCommandURLOldOrbiskReference() const
{
    if (!resourceFullPath)
        return false;
    const auto url = ZVKURLText::parse(*resourceFullPath);
    // The host is searched rather than compared because in this form it holds name=value pairs,
    // the identifier among them.
    return url && url->scheme == kZVKActionsStreamOrbiskSchemeName
        && url->host.find(kZVKActionsStreamComponentTramellOrbiskId) != std::string::npos;
}

// Splits the host at "&" and returns the value of the first "orbisk-id" pair. For the host
// "a=1&orbisk-id=X7" the first part has another name, the search goes on at position 4, and the
// result is "X7". The scheme is not checked here.
std::optional<std::string> ZVKActionsStreamCommand::oldOrbiskIdentifierFromURL(const std::string& text)
{
    const auto url = ZVKURLText::parse(text);
    if (!url)
        return std::nullopt;
    size_t from = 0;
    for (;;) {
        const size_t amp = url->host.find('&', from);
        const std::string part = url->host.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
        const size_t equals = part.find('=');
        // A part must hold exactly one "=", so "orbisk-id=a=b" is passed over. "orbisk-id=" does
        // match and gives an empty text, which changeOldOrbiskReferenceWithNewHost turns down.
        if (equals != std::string::npos && part.find('=', equals + 1) == std::string::npos
            && part.substr(0, equals) == kZVKActionsStreamComponentTramellOrbiskId)
            return part.substr(equals + 1);
        if (amp == std::string::npos)
            return std::nullopt;
        from = amp + 1;
    }
}

void ZVKActionsStreamCommand::changeOldOrbiskReferenceWithNewHost(const std::string& host)
{
    const std::string newHost = host.find("https://") == std::string::npos ? "https://" + host : host;
    const auto identifier = resourceFullPath ? oldOrbiskIdentifierFromURL(*resourceFullPath) : std::nullopt;
    // Without a usable identifier or host the command stays as it was, with migrated unchanged.
    // The test looks at host, as newHost is never empty.
    if (!identifier || identifier->empty() || host.empty())
        return;
    resourceFullPath = newHost + "/embed/" + *identifier;
    migrated = true;
}

namespace {

bool isCreateAndMoveOfOneItem(const ZVKActionsStreamCommand& a, const ZVKActionsStreamCommand& b)
{
    const bool pair
        = (a.commandType == ZVKActionsStreamCommandTypeCreate && b.commandType == ZVKActionsStreamCommandTypeMove)
        || (a.commandType == ZVKActionsStreamCommandTypeMove && b.commandType == ZVKActionsStreamCommandTypeCreate);
    // Works in either argument order, and two commands without an identifier count as the same
    // item. The difference is a float widened to double, so rounding decides at the limit: 2.0 and
    // 2.1 pair up, 1.0 and 1.1 do not.
    return pair && a.viewIdentifierView() == b.viewIdentifierView() && std::fabs(double(a.time - b.time)) <= 0.1;
}

} // namespace

std::function<int(const ZVKActionsStreamCommand&, const ZVKActionsStreamCommand&)> ZVKActionsStreamCommand::comparator()
{
    return [](const ZVKActionsStreamCommand& a, const ZVKActionsStreamCommand& b) {
        // This rule comes before the time and can form a circle: a create at 1.02 precedes its
        // move at 0.95, that move precedes another item's command at 1.0, and that one precedes
        // the create.
        if (isCreateAndMoveOfOneItem(a, b))
            return a.commandType == ZVKActionsStreamCommandTypeCreate ? -1 : 1;
        if (a.time < b.time)
            return -1;
        if (a.time > b.time)
            return 1;
        return 0;
    };
}

// Every entry must be non-null, since each one is dereferenced for its time.
void ZVKActionsStreamCommand::sortCommands(std::vector<ZVKActionsStreamCommandRef>& commands)
{
    // The comparator's create-before-move rule is not transitive; std::sort with it is undefined.
    // Sort by time, keeping the order of equal times (a time that is no number goes last), then
    // put each create right ahead of the first move of its item that lies up to 0.1 s before it.
    // Moves never change places with each other, so that move is found on the time order alone.
    // The times are sorted beside the places they come from, in one array.
    std::vector<std::pair<float, size_t>> byTime(commands.size());
    for (size_t i = 0; i < commands.size(); ++i)
        byTime[i] = { commands[i]->time, i };
    std::stable_sort(byTime.begin(), byTime.end(), [](const auto& a, const auto& b) {
        // The second half puts numbers ahead of NaN and treats two NaN as equal, which gives the
        // sort the consistent ordering it requires; a plain "<" would make NaN equivalent to
        // everything.
        return a.first < b.first || (!std::isnan(a.first) && std::isnan(b.first));
    });
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    // By position in time order: the creates put ahead of each move, in their order (a list
    // through `nextLifted`), and whether a create was put ahead of one.
    std::vector<size_t> firstLifted(commands.size(), kNone), lastLifted(commands.size(), kNone);
    std::vector<size_t> nextLifted(commands.size(), kNone);
    std::vector<bool> lifted(commands.size(), false);
    // An item's moves so far, and the first of them that a later create can still reach: the
    // creates come in time order, and a move too early for one create is too early for the next.
    struct ItemMoves {
        std::vector<size_t> moves;
        size_t firstReachable = 0;
    };
    // Keyed by a document's ids: an index nobody can flood.
    std::unordered_map<std::string_view, ItemMoves, KeyedHash> items;
    const auto at
        = [&](size_t position) -> const ZVKActionsStreamCommand& { return *commands[byTime[position].second]; };
    for (size_t i = 0; i < commands.size(); ++i) {
        const ZVKActionsStreamCommand& command = at(i);
        if (command.commandType == ZVKActionsStreamCommandTypeMove) {
            // The key is a view into the command's own identifier. It stays valid because the
            // commands are kept alive by their refs and are not changed here.
            items[command.viewIdentifierView()].moves.push_back(i);
            continue;
        }
        if (command.commandType != ZVKActionsStreamCommandTypeCreate)
            continue;
        // Only moves at earlier positions have been entered, so a create that already stands
        // before its moves finds none of them and keeps its place.
        const auto found = items.find(command.viewIdentifierView());
        if (found == items.end())
            continue;
        ItemMoves& item = found->second;
        // Each move is skipped at most once over the whole run, which keeps the pass linear. With
        // moves at 1.00 and 1.05 and a create at 1.12, the first is 0.12 away and is passed; the
        // second is within reach, giving the order 1.00, 1.12, 1.05.
        while (item.firstReachable < item.moves.size()
            && !isCreateAndMoveOfOneItem(command, at(item.moves[item.firstReachable])))
            ++item.firstReachable;
        if (item.firstReachable == item.moves.size())
            continue;
        // The first create for a move starts its list and later ones are linked behind the last,
        // so creates ahead of one move keep their time order.
        const size_t move = item.moves[item.firstReachable];
        (firstLifted[move] == kNone ? firstLifted[move] : nextLifted[lastLifted[move]]) = i;
        lastLifted[move] = i;
        lifted[i] = true;
    }
    std::vector<ZVKActionsStreamCommandRef> ordered;
    ordered.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        // A lifted create is emitted with its move and must not appear again at its own place.
        // Moves are never lifted, so each list is reached and every command comes out exactly
        // once.
        if (lifted[i])
            continue;
        for (size_t create = firstLifted[i]; create != kNone; create = nextLifted[create])
            ordered.push_back(std::move(commands[byTime[create].second]));
        ordered.push_back(std::move(commands[byTime[i].second]));
    }
    // The old entries have been moved from and are null by now, so the whole vector is replaced.
    commands = std::move(ordered);
}

std::string ZVKActionsStreamCommand::description() const
{
    // Built from the 1.4 output, so the url appears in its stored form, with the placeholder, and
    // not as the full path.
    const ZVKDictionary serialized = serializeWithVersion(ZVKActionsStreamVersion1_4);
    const ZVKDictionary& attributes = *serialized.value("__attributes").toDictionary();
    std::string out = "<ZVKActionsStreamCommand>< ";
    bool first = true;
    for (const char* name : { "id", "type", "time", "content_type", "transform", "url" }) {
        const std::string* value = attributes.value(name).toString();
        char field[512];
        // Values are padded on the right to 34 characters. snprintf cuts a field that is too long
        // for the buffer at 511 characters, so a long url may show only in part.
        std::snprintf(field, sizeof field, "%s = %-34s", name, value ? value->c_str() : "(null)");
        out += (first ? "" : ", ") + std::string(field);
        first = false;
    }
    return out + " >";
}

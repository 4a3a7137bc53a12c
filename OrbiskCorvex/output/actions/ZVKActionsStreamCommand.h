#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"
#include "platform/core/geometry/Geometry.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Format versions of the actions stream: -1 is taken as 0 ("1.0").
enum ZVKActionsStreamVersion : int {
    ZVKActionsStreamVersionDefault = -1,
    ZVKActionsStreamVersion1_0 = 0,
    ZVKActionsStreamVersion1_3 = 1,
    ZVKActionsStreamVersion1_4 = 2,
};

enum ZVKActionsStreamCommandType : unsigned {
    ZVKActionsStreamCommandTypeNone = 0,
    ZVKActionsStreamCommandTypeCreate = 1,
    ZVKActionsStreamCommandTypeMove = 2,
    ZVKActionsStreamCommandTypeNavigate = 3,
    ZVKActionsStreamCommandTypeClose = 4,
    ZVKActionsStreamCommandTypeBringToFront = 5,
    ZVKActionsStreamCommandTypePageChanged = 6,
};

enum ZVKActionsStreamContentType : int {
    ZVKActionsStreamContentTypeNone = 0,
    ZVKActionsStreamContentTypeImage = 1,
    ZVKActionsStreamContentTypeHtml = 2,
    ZVKActionsStreamContentTypeVideo = 3,
};

ZVK_EXPORT extern const char kZVKActionsStreamOrbiskTramellSchemeName[]; // "rb-player"
ZVK_EXPORT extern const char kZVKActionsStreamOrbiskTramellHostName[]; // "load-orbisk"
ZVK_EXPORT extern const char kZVKActionsStreamOrbiskTramellParameterName[]; // "id"
ZVK_EXPORT extern const char kZVKActionsStreamOrbiskSchemeName[]; // "orbisk"
ZVK_EXPORT extern const char kZVKActionsStreamComponentTramellOrbiskId[]; // "orbisk-id"
// Stands for the document folder in stored paths.
ZVK_EXPORT extern const char kPerformanceBaseURL[]; // "($PERFORMANCE_BASE_URL)"

class ZVKActionsStreamCommand;
using ZVKActionsStreamCommandRef = std::shared_ptr<ZVKActionsStreamCommand>;

// One timed event over a recording: an overlay item is created, moved, navigated, raised,
// turned to another page or closed. Texts that may be absent are optionals ("none").
class ZVK_EXPORT ZVKActionsStreamCommand {
public:
    explicit ZVKActionsStreamCommand(
        std::optional<std::string> basePath = std::nullopt, std::optional<std::string> viewIdentifier = std::nullopt);

    ZVKActionsStreamCommandRef copy() const;
    ZVKActionsStreamCommandRef copyWithViewIdentifier(const std::optional<std::string>& viewIdentifier) const;

    // Fields.
    std::optional<std::string> internalHashString;
    bool internalIsManuallyAdded = false;
    bool widgetMode = false;
    bool drawSystemBorders = false;
    bool live = false;
    bool pausePlaybackOnInteraction = false;
    bool migrated = false;
    float time = 0;
    std::optional<std::string> resourceFullPath;
    std::optional<std::string> thumbnailFullPath;
    std::optional<std::string> title;
    std::optional<std::string> widgetVersion;
    ZVKActionsStreamCommandType commandType = ZVKActionsStreamCommandTypeNone;
    ZVKActionsStreamContentType contentType = ZVKActionsStreamContentTypeNone;
    unsigned urlProperties = 0;
    platform::AffineTransform transform;

    // The empty text when none is set.
    std::string viewIdentifier() const { return m_viewIdentifier.value_or(std::string()); }
    // The same without a copy, for indexes over commands that outlive them.
    std::string_view viewIdentifierView() const
    {
        return m_viewIdentifier ? std::string_view(*m_viewIdentifier) : std::string_view();
    }
    const std::optional<std::string>& basePath() const { return m_basePath; }
    void setViewIdentifier(const std::optional<std::string>& viewIdentifier) { m_viewIdentifier = viewIdentifier; }
    void updateViewIdentifier(const std::optional<std::string>& viewIdentifier) { m_viewIdentifier = viewIdentifier; }

    // Identity: the base path and the internal fields take no part.
    static bool bothNilOrEqualString(const std::optional<std::string>& a, const std::optional<std::string>& b);
    bool isEqualToActionsStreamCommand(const ZVKActionsStreamCommand& other) const;
    bool operator==(const ZVKActionsStreamCommand& other) const { return isEqualToActionsStreamCommand(other); }
    std::size_t hash() const;
    // Longer than 31 characters: made up by the engine (an MD5 text).
    bool isViewIdentifierAreHash() const;

    // The cmd element. Reading takes the parsed attributes ("_" + name); null when rejected.
    static ZVKActionsStreamCommandRef deserializeWithDictionary(
        const ZVKDictionary& attributes, const std::optional<std::string>& baseDirectory, int actionsStreamVersion);
    // {"__attributes": the element's attributes}.
    ZVKDictionary serializeWithVersion(int actionsStreamVersion) const;
    static bool boolValueFromString(const std::optional<std::string>& text, int actionsStreamVersion);
    static std::string stringValueForBool(bool value, int actionsStreamVersion);

    // Name tables. A command type name not in the table has no number (the reader rejects it).
    static std::optional<ZVKActionsStreamCommandType> commandTypeWithString(const std::string& name);
    static std::optional<std::string> stringWithCommandType(unsigned commandType);
    static ZVKActionsStreamContentType contentTypeWithString(const std::string& name);
    static std::optional<std::string> stringWithContentType(int contentType);
    std::optional<std::string> commandTypeAsString() const { return stringWithCommandType(commandType); }
    std::optional<std::string> contentTypeAsString() const { return stringWithContentType(contentType); }

    // Paths.
    static bool isResourceWithUrlScheme(const std::optional<std::string>& text);
    bool isResourceWithUrlScheme() const { return isResourceWithUrlScheme(resourceFullPath); }
    static std::optional<std::string> stringTrimmingPrefix(
        const std::optional<std::string>& text, const std::optional<std::string>& prefix);
    std::optional<std::string> resourceRelativePath() const;
    std::optional<std::string> thumbnailRelativePath() const;
    std::optional<std::string> pathInArchiveForPath(const std::optional<std::string>& path) const;
    std::optional<std::string> resourcePathInArchive() const { return pathInArchiveForPath(resourceFullPath); }
    std::optional<std::string> thumbnailPathInArchive() const { return pathInArchiveForPath(thumbnailFullPath); }
    std::optional<std::string> pathWithoutHierarchyForPath(const std::optional<std::string>& path) const;
    std::optional<std::string> resourcePathWithoutHierarchy() const
    {
        return pathWithoutHierarchyForPath(resourceFullPath);
    }
    std::optional<std::string> thumbnailPathWithoutHierarchy() const
    {
        return pathWithoutHierarchyForPath(thumbnailFullPath);
    }
    void updateBasePath(const std::string& newBasePath);

    // Links to other documents.
    bool isCommandURLOrbiskReference() const;
    bool isCommandURLOldOrbiskReference() const;
    static std::optional<std::string> oldOrbiskIdentifierFromURL(const std::string& url);
    void changeOldOrbiskReferenceWithNewHost(const std::string& host);

    // The order of commands in a stream: by time, and a create ahead of a move of its item that
    // lies within 0.1 s of it. Not a strict weak ordering, so it is not for std::sort:
    // sortCommands() gives the order, in O(n log n): by time (equal times in their order, a time
    // that is no number last), each create then right ahead of the earliest move of its item up
    // to 0.1 s before it.
    static std::function<int(const ZVKActionsStreamCommand&, const ZVKActionsStreamCommand&)> comparator();
    static void sortCommands(std::vector<ZVKActionsStreamCommandRef>& commands);

    std::string description() const;

private:
    std::optional<std::string> m_viewIdentifier;
    std::optional<std::string> m_basePath;
};

// "Blank": absent, or white space only.
ZVK_EXPORT bool ZVKIsBlank(const std::optional<std::string>& text);

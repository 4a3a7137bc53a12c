#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStreamCommand.h"
#include "platform/core/geometry/Geometry.h"

#include <memory>
#include <optional>
#include <string>

// One overlay item as a player shows it at some time.
class ZVK_EXPORT ZVKActionsStreamPlaybackAnalyzerWexaInfo {
public:
    explicit ZVKActionsStreamPlaybackAnalyzerWexaInfo(const ZVKActionsStreamCommand& command);
    void fillWithCommandData(const ZVKActionsStreamCommand& command);
    // Same identifier, and the same URL text (or none on both sides).
    bool isEqualToWexa(const ZVKActionsStreamPlaybackAnalyzerWexaInfo* other) const;
    // The linked document's identifier of an rb-player://load-orbisk?id=... address.
    static std::optional<std::string> orbiskIDToOpenFromURL(const std::string& url);

    bool oldOrbiskMigrated = false;
    bool widgetMode = false;
    bool drawSystemBorders = false;
    bool visible = false;
    bool liveWidget = false;
    bool pausePlaybackOnInteraction = false;
    float time = 0;
    std::optional<std::string> identifier;
    int contentType = 0;
    std::optional<std::string> url; // absolute URL text
    std::optional<std::string> orbiskIDToOpen;
    std::optional<std::string> oldOrbiskIDToOpen;
    std::optional<std::string> widgetVersion;
    std::optional<std::string> title;
    std::optional<std::string> thumbnailURL;
    platform::AffineTransform transform;
};
using ZVKActionsStreamPlaybackAnalyzerWexaInfoRef = std::shared_ptr<ZVKActionsStreamPlaybackAnalyzerWexaInfo>;

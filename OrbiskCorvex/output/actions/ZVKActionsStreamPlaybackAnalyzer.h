#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamPlaybackAnalyzerWexaInfo.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Which overlay items a player shows at each time of a recording, worked out incrementally as
// playback moves forward, and the distinct and live items of the stream. One thread at a time.
class ZVK_EXPORT ZVKActionsStreamPlaybackAnalyzer {
public:
    using InfoList = std::vector<ZVKActionsStreamPlaybackAnalyzerWexaInfoRef>;
    // Null without a stream. Each resources entry adds its first key and value.
    static std::shared_ptr<ZVKActionsStreamPlaybackAnalyzer> create(
        ZVKActionsStreamRef stream, const std::vector<ZVKDictionary>& resources = {});

    // The visible items open at `time`, bottom first.
    InfoList infosForVisibleWexasAtTime(float time);
    const InfoList& uniqueWexas() const { return m_uniqueWexas; }
    const InfoList& liveWexas() const { return m_liveWexas; }
    const ZVKActionsStreamRef& stream() const { return m_stream; }
    const ZVKDictionary& resources() const { return m_resources; }

    explicit ZVKActionsStreamPlaybackAnalyzer(ZVKActionsStreamRef stream);

private:
    static ZVKActionsStreamPlaybackAnalyzerWexaInfoRef searchWexaForId(
        const std::string& identifier, const InfoList& list);
    void fillWexasLists();

    std::int32_t m_cachedWexasSearchStopIndex = 0;
    float m_cachedWexasTime = 0;
    InfoList m_cachedWexas;
    InfoList m_uniqueWexas;
    InfoList m_liveWexas;
    ZVKDictionary m_resources;
    ZVKActionsStreamRef m_stream;
};

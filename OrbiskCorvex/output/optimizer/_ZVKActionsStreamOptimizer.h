#pragma once

#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorVideoData.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrack.h"
#include "OrbiskCorvex/output/optimizer/CombineCancellation.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChange.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrack.h"
#include "OrbiskCorvex/output/utilities/ZVKTimeRange.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern const char kZVKActionsStreamOptimizerErrorDomain[]; // "ZVKActionsStreamOptimizerErrorDomain"
// Combining for a version the actions stream does not know.
inline constexpr std::int64_t kZVKActionsStreamOptimizerErrorUnknownVersion = 1;
// Combining stopped by its caller.
inline constexpr std::int64_t kZVKActionsStreamOptimizerErrorCancelled = 2;

// Cleans the actions stream of one recorded clip, and combines the streams and tracks of the
// clips a composition lays one after another: only the kept parts count, times move to the
// composition, items open across a cut are closed and opened again (and joined back where they
// simply continue), and view identifiers become unique across clips. Works on copies; nothing
// persists between calls. Each step is near linear (n log n at worst) in the commands, words and
// scenes of each kept range, whatever ids a document holds: they go through keyed hash indexes.
class _ZVKActionsStreamOptimizer {
public:
    using VideoDatas = std::vector<std::shared_ptr<_ZVKVideoCompositionCreatorVideoData>>;
    using Tracks = std::vector<std::shared_ptr<ZVKOrbiskTrack>>;
    using Completion = std::function<void(
        ZVKActionsStreamRef stream, const Tracks& tracks, const std::set<std::string>& resourcesPaths, ZVKErrorRef)>;
    // Kept ranges of a clip, in seconds: start and duration.
    using Ranges = std::vector<std::pair<double, double>>;

    // The removed commands, each once and sorted; nothing without a stream.
    static std::optional<ZVKActionsStreamCommandList> optimizeActionStream(
        const ZVKActionsStreamRef& stream, const ZVKTimeRangeRef& timeRange = nullptr);
    // The completion runs before the call returns, with the stream or an error: for a version
    // other than -1 to 2, or when `isCancelled` answers true (asked every thousand or so items).
    static void combinedActionStreamForVideosData(const VideoDatas& videosData, std::int64_t actionsStreamVersion,
        bool twoFieldsRemapping, const Completion& completion, std::function<bool()> isCancelled = {});
    static bool isUUIDEnabeld() { return true; }

    static Ranges _nonEmptyTimeRangesWithVideoData(const _ZVKVideoCompositionCreatorVideoData& videoData);
    static double _compositionTimeWithClipTime(
        double segmentTime, const _ZVKVideoCompositionCreatorVideoData& videoData);
    // The same with the clip's kept time (the sum of its non-empty ranges) known.
    static double _compositionTimeWithClipTime(
        double segmentTime, double keptTime, const _ZVKVideoCompositionCreatorVideoData& videoData);
    // An element clipped to a range, or nothing when it lies outside.
    static std::optional<std::pair<double, double>> _updateStartTime(
        double startTime, double endTime, const std::pair<double, double>& range);
    static std::shared_ptr<ZVKTextTrack> _combinedTextTrackFromTrack(
        const ZVKTextTrack& track, const _ZVKVideoCompositionCreatorVideoData& videoData);
    static std::vector<std::shared_ptr<ZVKSceneChange>> _filteredSceneChangesWithArray(
        const std::vector<std::shared_ptr<ZVKSceneChange>>& sceneChanges,
        const _ZVKVideoCompositionCreatorVideoData& videoData);

private:
    // The clips' text tracks, each clipped to its kept ranges, and one track of their scene changes.
    static Tracks _combinedTracks(const VideoDatas& videosData, CombineCancellation& cancellation);
};

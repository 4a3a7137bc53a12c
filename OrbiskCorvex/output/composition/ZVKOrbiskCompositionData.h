#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/composition/ZVKMutableComposition.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionTimelineEntry.h"
#include "OrbiskCorvex/output/composition/ZVKVideoClipCompositionItem.h"
#include "OrbiskCorvex/output/composition/ZVKVideoComposition.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionGainController.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrack.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

// A built edit: the composition and how to draw and mix it, the combined actions stream with
// the resources it needs, where each item sits and the combined document tracks.
struct ZVK_EXPORT ZVKOrbiskCompositionData {
    std::shared_ptr<ZVKMutableComposition> composition;
    std::shared_ptr<ZVKVideoComposition> videoComposition;
    std::shared_ptr<ZVKAudioMix> audioMix;
    ZVKActionsStreamRef actionsStream;
    std::set<std::string> resources;
    std::vector<ZVKOrbiskCompositionTimelineEntry> timeline;
    std::vector<std::shared_ptr<ZVKOrbiskTrack>> orbiskTracks;
    std::shared_ptr<_ZVKVideoCompositionGainController> gainController;

    // The clip's volume from its next processed block on.
    void updateVolumeForClipItem(const ZVKVideoClipCompositionItem* item) const
    {
        if (item && gainController)
            gainController->updateGain(item->customGain(), item->identifier());
    }
};

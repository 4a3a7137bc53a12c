#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/output/composition/ZVKMutableComposition.h"
#include "OrbiskCorvex/output/composition/ZVKVideoComposition.h"

#include <memory>

// An edit as an asset, to be played, shown and pictured like a file: the tracks of a copy of the
// composition as it was when the asset was made, its picture as the video composition draws it
// (on the video composition's frame grid; without one, the picture of the first video track
// that has one then), its sound every sound track through its tap in the audio mix, summed. It
// is not read from one file: its path is empty.
class ZVK_EXPORT CompositionAsset : public ZVKAsset {
    struct Private { };

public:
    CompositionAsset(Private, const ZVKMutableComposition& composition,
        std::shared_ptr<const ZVKVideoComposition> videoComposition, std::shared_ptr<ZVKAudioMix> audioMix);

    static std::shared_ptr<CompositionAsset> create(const ZVKMutableComposition& composition,
        std::shared_ptr<const ZVKVideoComposition> videoComposition = nullptr,
        std::shared_ptr<ZVKAudioMix> audioMix = nullptr);
    // An asset drawn and mixed anew: an edit with these instead of its own, or a file laid whole on
    // a composition of its tracks (their identifiers kept, so that instructions and mixes written
    // for the file find them). A null video composition or audio mix keeps the asset's own. Null
    // for a null or unplayable asset.
    static std::shared_ptr<CompositionAsset> assetWithAsset(const std::shared_ptr<ZVKAsset>& asset,
        std::shared_ptr<const ZVKVideoComposition> videoComposition, std::shared_ptr<ZVKAudioMix> audioMix);

    const std::shared_ptr<const ZVKMutableComposition>& composition() const { return m_composition; }
    const std::shared_ptr<const ZVKVideoComposition>& videoComposition() const { return m_videoComposition; }
    const std::shared_ptr<ZVKAudioMix>& audioMix() const { return m_audioMix; }

    // Null without a video track, or with a video composition but no GPU.
    std::unique_ptr<PictureReader> newPictureReader() const override;
    std::unique_ptr<SoundReader> newSoundReader(int sampleRateHz, int channels) const override;

private:
    std::shared_ptr<const ZVKMutableComposition> m_composition;
    std::shared_ptr<const ZVKVideoComposition> m_videoComposition;
    std::shared_ptr<ZVKAudioMix> m_audioMix;
};

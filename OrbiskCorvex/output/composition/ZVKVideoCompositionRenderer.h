#pragma once

#include "Blendora/BDVideoComposition.h"
#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/output/composition/ZVKMutableComposition.h"
#include "OrbiskCorvex/output/composition/ZVKVideoComposition.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace platform {
class FrameExtractor;
class SerialQueue;
} // namespace platform
class _ZVKCustomVideoCompositor;
class _ZVKCompositionFrameReader;

// A composition's video as a movie input plays it: for a time, each video track's source frame at
// that time, drawn by the custom compositor with the instruction covering it (transitions and
// watermark included). Source frames are decoded on a queue of its own, then composed and answered
// on the video-processing queue; requests are served in order.
class ZVK_EXPORT ZVKVideoCompositionRenderer : public BDVideoComposition,
                                               public std::enable_shared_from_this<ZVKVideoCompositionRenderer> {
public:
    // Null without a composition, a video composition with a size, or a GPU driver.
    static std::shared_ptr<ZVKVideoCompositionRenderer> create(std::shared_ptr<const ZVKMutableComposition> composition,
        std::shared_ptr<const ZVKVideoComposition> videoComposition);
    ~ZVKVideoCompositionRenderer() override;

    CMTime duration() const override { return m_composition->duration(); }
    CMTime frameDuration() const override { return m_videoComposition->frameDuration; }
    void requestComposedFrameAtTime(CMTime time, FrameCompletion completion) override;
    // The composition's first audio track. A stretched or squeezed segment is re-timed to fill its
    // place.
    std::vector<AudioStretch> audioStretches() const override;

    ZVKVideoCompositionRenderer(std::shared_ptr<const ZVKMutableComposition> composition,
        std::shared_ptr<const ZVKVideoComposition> videoComposition,
        std::shared_ptr<_ZVKCustomVideoCompositor> compositor);

private:
    void compose(CMTime time, const FrameCompletion& completion);

    const std::shared_ptr<const ZVKMutableComposition> m_composition;
    const std::shared_ptr<const ZVKVideoComposition> m_videoComposition;
    const std::shared_ptr<_ZVKCustomVideoCompositor> m_compositor;
    std::vector<std::shared_ptr<const _ZVKVideoCompositionMainInstruction>> m_instructions;
    // Only on the decoding queue: the reader serves one thread at a time.
    std::unique_ptr<_ZVKCompositionFrameReader> m_reader;
    std::unique_ptr<platform::SerialQueue> m_decodingQueue;
};

#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalBuffersCache.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureCache.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"
#include "OrbiskCorvex/output/composition/ZVKVideoCompositionRequest.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionLayerInstruction.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Draws each frame of a composition: the clips active at the request's time placed by their
// transitions, the watermark over them, into a new BGRA buffer on the video-processing queue.
// A frame that cannot be made is answered with the last frame made, or a cleared one.
class ZVK_EXPORT _ZVKCustomVideoCompositor : public std::enable_shared_from_this<_ZVKCustomVideoCompositor> {
public:
    struct LayerPlacement {
        platform::Rect renderRect;
        platform::Rect cropRect { 0, 0, 1, 1 };
        double opacity = 1;
    };
    struct FrameDescription {
        PixelBufferRef frameToRender;
        platform::Rect renderRect;
        platform::Rect cropRect { 0, 0, 1, 1 };
        double opacity = 1;
        bool alphaLayerIncluded = false;
        std::uint64_t contentMode = 1;
        std::int64_t orientation = 4;
    };

    // Null without a GPU driver.
    static std::shared_ptr<_ZVKCustomVideoCompositor> create();
    ~_ZVKCustomVideoCompositor();
    _ZVKCustomVideoCompositor(const _ZVKCustomVideoCompositor&) = delete;
    _ZVKCustomVideoCompositor& operator=(const _ZVKCustomVideoCompositor&) = delete;

    // Queues the request; it is answered on the video-processing queue.
    void startVideoCompositionRequest(std::shared_ptr<ZVKVideoCompositionRequest> request);
    // Requests reaching the queue before everything queued so far has run are cancelled.
    void cancelAllPendingVideoCompositionRequests();

    // Requests answered with an earlier or cleared frame instead of a drawn one.
    std::uint64_t restoredRequestsCount() const { return m_restoredRequests.load(); }

    // The track whose source frame, as it is, is the whole frame at `time` when it has the render
    // size: one clip fully in place (no transition under way, no watermark, no alpha layer,
    // upright). Nothing when the frame has to be drawn.
    static std::optional<std::int32_t> untouchedTrackAtTime(
        const _ZVKVideoCompositionMainInstruction& instruction, platform::MediaTime time, platform::Size renderSize);
    static double progressAtCompositionTime(platform::MediaTime time, const platform::MediaTimeRange& range);
    static LayerPlacement placementForLayer(
        const _ZVKVideoCompositionLayerInstruction& layer, platform::MediaTime time, platform::Size renderSize);
    // a and d scale as fractions of the output, tx moves the centre right and ty up; b and c
    // are not used.
    static platform::Rect frameFromTransform(const platform::AffineTransform& transform, platform::Size renderSize);

private:
    _ZVKCustomVideoCompositor() = default;
    void processRequest(ZVKVideoCompositionRequest& request);
    bool descriptionForLayer(const _ZVKVideoCompositionLayerInstruction& layer,
        const ZVKVideoCompositionRequest& request, FrameDescription& description);
    // `previous`, the last frame made, is let go when the pass needs its buffer.
    bool renderFrames(const std::vector<FrameDescription>& frames, platform::Size size, PixelBufferRef& previous);
    bool initMetal(platform::Size size);
    void deinitMetal();
    // Answers with the last frame made (the renderer's, else `previous` when of the request's
    // size), else a cleared frame, else the error.
    void restoreRequest(ZVKVideoCompositionRequest& request, const std::string& message, PixelBufferRef previous = {});

    std::atomic<bool> m_shouldCancelAllRequests { false };
    std::atomic<std::uint64_t> m_restoredRequests { 0 };
    // The rest is touched only on the video-processing queue.
    std::shared_ptr<ZVKMetalBuffersCache> m_metalBuffersCache;
    ZVKMetalTextureCacheRef m_texturesCache;
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    ZVKRenderPipelineStateRef m_defaultPipelineState;
    ZVKRenderPipelineStateRef m_alphaLayerPipelineState;
    std::map<std::int32_t, PixelBufferRef> m_lastRenderedFrameByTrackId;
};

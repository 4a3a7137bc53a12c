#pragma once

#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputsManagerFrameSource.h"

#include <memory>
#include <mutex>

// The renderable views composer as the outputs manager's frame source: the manager listens to the
// composer through it and receives every composed frame of every pass, every preview frame and
// every mixed audio buffer, on the composer's threads. The composer holds its listeners weakly;
// the manager holds this source, so it lives as long as the manager listens.
class ZVK_EXPORT ZVKRenderableViewsComposerFrameSource
    : public ZVKOutputsManagerFrameSource,
      public ZVKRenderableViewsComposerDataConsumer,
      public std::enable_shared_from_this<ZVKRenderableViewsComposerFrameSource> {
public:
    // Null for a null composer.
    static std::shared_ptr<ZVKRenderableViewsComposerFrameSource> create(
        std::shared_ptr<ZVKRenderableViewsComposer> composer);
    explicit ZVKRenderableViewsComposerFrameSource(std::shared_ptr<ZVKRenderableViewsComposer> composer);

    const std::shared_ptr<ZVKRenderableViewsComposer>& composer() const { return m_composer; }

    // Main thread.
    void addListener(std::weak_ptr<ZVKOutputsManager> listener) override;
    void removeListener(const ZVKOutputsManager* listener) override;
    platform::Size outputVideoSize() const override { return m_composer->outputVideoSize(); }
    void setRunning(bool running) override { m_composer->setRunning(running); }

    // The composer's threads. Only the plain form of a frame is taken (no post-processing asked).
    using ZVKRenderableViewsComposerDataConsumer::videoRenderableViewsComposerVideoFrameAvailable;
    void videoRenderableViewsComposerVideoFrameAvailable(
        ZVKRenderableViewsComposer*, platform::PixelBuffer* frame, std::uint64_t renderingPass) override;
    void videoRenderableViewsComposerAudioBufferAvailable(ZVKRenderableViewsComposer*, BDAudioBuffer* buffer) override;
    void videoRenderableViewsComposerPreviewVideoFrameAvailable(
        ZVKRenderableViewsComposer*, platform::PixelBuffer* frame) override;

private:
    std::shared_ptr<ZVKOutputsManager> listener() const;

    const std::shared_ptr<ZVKRenderableViewsComposer> m_composer;
    mutable std::mutex m_listenerLock;
    std::weak_ptr<ZVKOutputsManager> m_listener;
};

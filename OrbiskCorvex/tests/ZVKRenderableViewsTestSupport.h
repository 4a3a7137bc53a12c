#pragma once

// Widgets, textures and a recording listener for the renderable-view and composer tests.
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"
#include "OrbiskCorvex/tests/ZVKCpuReference.h"
#include "testing/WaitChecks.h"

#include <QWidget>

#include <memory>
#include <mutex>
#include <vector>

namespace viewtest {

// A plain widget filled with one colour.
inline QWidget* solidWidget(QWidget* parent, QRect geometry, QColor color)
{
    auto* widget = new QWidget(parent);
    widget->setGeometry(geometry);
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    return widget;
}

// A top-level capture view of that size; show it once its children are in (a child added to a
// shown widget stays hidden until shown itself).
inline std::unique_ptr<QWidget> captureView(int width, int height)
{
    auto view = std::make_unique<QWidget>();
    view->resize(width, height);
    return view;
}

// A texture of one colour, made through a texture cache.
inline ZVKTextureRef solidTexture(int width, int height, cpuref::Color color)
{
    cpuref::Image image(width, height);
    for (auto& pixel : image.pixels)
        pixel = color;
    auto buffer = platform::PixelBuffer::create(width, height);
    cpuref::toBuffer(image, *buffer);
    ZVKMetalTextureCacheRef cache;
    ZVKMetalTextureCacheCreate(&cache);
    ZVKMetalTextureRef texture;
    cache->createTextureFromImage(buffer.get(), ZVKPixelFormatBGRA8Unorm, width, height, 0, &texture);
    return ZVKMetalTextureGetTexture(texture);
}

// Keeps what the composer hands out, as images.
class RecordingListener : public ZVKRenderableViewsComposerDataConsumer {
public:
    struct Frame {
        std::uint64_t pass;
        platform::Point offset;
        platform::Point scale;
        cpuref::Image image;
    };
    using ZVKRenderableViewsComposerDataConsumer::videoRenderableViewsComposerVideoFrameAvailable;
    void videoRenderableViewsComposerVideoFrameAvailable(ZVKRenderableViewsComposer*, platform::PixelBuffer* buffer,
        std::uint64_t pass, platform::Point offset, platform::Point scale) override
    {
        std::lock_guard lock(m_lock);
        frames.push_back({ pass, offset, scale, needsBytes ? cpuref::fromBuffer(*buffer) : cpuref::Image() });
    }
    bool wantsPostprocessingParameters() const override { return true; }
    void videoRenderableViewsComposerPreviewVideoFrameAvailable(
        ZVKRenderableViewsComposer*, platform::PixelBuffer* buffer) override
    {
        std::lock_guard lock(m_lock);
        previews.push_back(needsBytes ? cpuref::fromBuffer(*buffer) : cpuref::Image());
    }
    void videoRenderableViewsComposerAudioBufferAvailable(ZVKRenderableViewsComposer*, BDAudioBuffer* buffer) override
    {
        std::lock_guard lock(m_lock);
        audio.push_back(buffer);
    }
    bool videoRenderableViewsComposerNeedsPixelBytes() const override { return needsBytes; }

    std::vector<Frame> takeFrames()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(frames, {});
    }
    std::vector<cpuref::Image> takePreviews()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(previews, {});
    }
    std::vector<BDAudioBuffer*> audioBuffers()
    {
        std::lock_guard lock(m_lock);
        return audio;
    }

    bool needsBytes = true;

private:
    std::mutex m_lock;
    std::vector<Frame> frames;
    std::vector<cpuref::Image> previews;
    std::vector<BDAudioBuffer*> audio;
};

} // namespace viewtest

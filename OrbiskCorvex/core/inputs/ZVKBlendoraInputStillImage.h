#pragma once

#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "platform/core/SerialQueue.h"

#include <QImage>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class ZVKDispatchSourceTimer;

// One picture (or a transparent 32 x 32 one) as a mixer input; pushed to the listeners at a
// fixed rate from "com.orbisk.pushPixelBufferQueue" while pushing is on or anybody listens.
class ZVK_EXPORT ZVKBlendoraInputStillImage : public ZVKBlendoraInput {
public:
    static constexpr std::uint64_t kDefaultFramesPerSecond = 30;

    // A null image stands for the transparent picture. Null when the frame cannot be made or
    // for a rate of 0.
    static std::shared_ptr<ZVKBlendoraInputStillImage> initWithImage(
        const QImage& image, bool pushesFrame = false, std::uint64_t framesPerSecond = kDefaultFramesPerSecond);
    static std::shared_ptr<ZVKBlendoraInputStillImage> initWithTransparentImage(
        bool pushesFrame = false, std::uint64_t framesPerSecond = kDefaultFramesPerSecond)
    {
        return initWithImage(QImage(), pushesFrame, framesPerSecond);
    }
    ~ZVKBlendoraInputStillImage() override;

    bool pushesFrame() const { return m_pushesFrame.load(); }
    void setPushesFrame(bool pushesFrame);
    std::uint64_t framesPerSecond() const { return m_framesPerSecond; }

    bool containsVideo() const override { return true; }
    bool canPushVideo() const override { return pushesFrame(); }
    PixelBufferRef retainedVideoFrame() override { return staticImageBuffer; }
    platform::MediaTime videoFrameTime() const override;
    std::uint32_t videoPixelFormat() const override { return platform::kPixelFormat32BGRA; }
    std::optional<std::string> name() const override { return "Still Image"; }

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    ZVKBlendoraInputStillImage(PixelBufferRef frame, std::uint64_t framesPerSecond);
    void inputShouldStartPushingMedia() override;
    void inputShouldStopPushingMedia() override;

private:
    static PixelBufferRef retainedPixelBufferFromCGImage(const QImage& image);
    void startPushFrames();
    void stopPushFramesIfNeeded();
    void pushFrame();

    const PixelBufferRef staticImageBuffer;
    const std::uint64_t m_framesPerSecond;
    std::atomic<bool> m_pushesFrame { false };
    mutable std::mutex m_timeLock;
    platform::MediaTime inputTime = platform::MediaTime::zero();
    std::mutex m_timerLock;
    std::shared_ptr<ZVKDispatchSourceTimer> timer;
    platform::SerialQueue pushPixelBufferQueue;
};

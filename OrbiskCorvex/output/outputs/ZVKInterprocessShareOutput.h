#pragma once

#include "OrbiskCorvex/core/inputs/ZVKInterprocessShareKeys.h"
#include "OrbiskCorvex/output/outputs/ZVKOutput.h"
#include "platform/core/SerialQueue.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::sharedframe {
class AnnouncementPoster;
class SegmentWriter;
} // namespace platform::sharedframe

ZVK_EXPORT extern const char kIOSurfaceSharingQueueName[];

// Shares each frame with the user's other processes: the frame is copied into a shared-memory
// segment of this user only (mode 0600), one segment and surface id per frame size, and a
// session-bus signal on the channel announces it. Copies run on the sharing queue; the frame
// thread waits for them.
class ZVK_EXPORT ZVKInterprocessShareOutput : public ZVKOutput {
public:
    static std::shared_ptr<ZVKInterprocessShareOutput> create(std::string name, std::string channelName = {});
    ~ZVKInterprocessShareOutput() override;

    const std::string& channelName() const { return m_channelName; }
    const std::string& channelNotificationName() const { return m_channelNotificationName; }
    // The surface id of the current segment; 0 before the first frame.
    std::uint32_t currentSurfaceID() const;

    void prepareRecordingWithCompletion(ZVKOutputCompletion completion) override;
    void startRecordingWithCompletion(ZVKOutputCompletion completion) override;
    void pauseWithCompletion(ZVKOutputCompletion completion) override;
    void completeWithCompletion(ZVKOutputCompletion completion) override;
    // Nothing to export: refused (code 4), so a caller waiting for the answer gets one.
    void exportWithCompletion(ZVKOutputCompletion completion) override;
    void resetWithCompletion(ZVKOutputCompletion completion) override;
    void discardWithCompletion(ZVKOutputCompletion completion) override;
    using ZVKOutput::appendPixelBuffer;
    void appendPixelBuffer(platform::PixelBuffer* frame) override;

    ZVKInterprocessShareOutput(std::string name, std::string channelName);

private:
    void processNewPixelBuffer(const platform::PixelBuffer& frame);

    std::string m_channelName;
    std::string m_channelNotificationName;
    platform::SerialQueue m_ioSurfaceSharingQueue;
    // Sharing-queue state.
    std::unique_ptr<platform::sharedframe::SegmentWriter> m_mediator;
    std::unique_ptr<platform::sharedframe::AnnouncementPoster> m_poster;
    std::atomic<std::uint32_t> m_surfaceID { 0 };
};

#pragma once

#include "OrbiskCorvex/core/inputs/ZVKInterprocessShareKeys.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/TickClock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::sharedframe {
class AnnouncementListener;
}

// Frames another process of this user shares on a channel: each announcement names a shared
// memory segment whose frame is copied and pushed. State 1 until a usable frame arrives, 2 from
// then on, 1 again after 10 s without one. Announcements arrive on the listener's own thread.
class ZVK_EXPORT ZVKBlendoraInputInterprocessShare : public ZVKBlendoraInput {
public:
    // No channel selects kDefaultChannelName; the clock times the 10 s (the steady clock when null).
    static std::shared_ptr<ZVKBlendoraInputInterprocessShare> initWithChannelName(
        std::optional<std::string> channelName, std::shared_ptr<platform::TickClock> clock = nullptr);
    static std::shared_ptr<ZVKBlendoraInputInterprocessShare> init() { return initWithChannelName(std::nullopt); }
    ~ZVKBlendoraInputInterprocessShare() override;

    static constexpr std::chrono::seconds kLastFrameTimeout { 10 };

    bool containsVideo() const override { return true; }
    bool canPushVideo() const override { return true; }
    std::optional<std::string> name() const override { return "Interprocess Share"; }
    std::uint32_t videoPixelFormat() const override { return platform::kPixelFormat32BGRA; }
    PixelBufferRef retainedVideoFrame() override;

    // Copies and pushes the announced frame when the announcement and the segment hold up.
    void processDistributedNotificationWithSurfaceID(std::int64_t surfaceID, double width, double height);

    // Changing the names later does not move the observation.
    std::string channelName() const;
    void setChannelName(std::string name);
    std::string channelNotificationName() const;
    void setChannelNotificationName(std::string name);
    bool paused() const { return m_paused.load(); }
    void setPaused(bool paused) { m_paused.store(paused); }
    // False when the session bus could not be reached: no frame will ever arrive.
    bool isListening() const { return m_listener != nullptr; }
    // Announcements that led to no frame (malformed, foreign, missing or torn).
    std::uint64_t ignoredNotificationsCount() const { return m_ignored.load(); }

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    ZVKBlendoraInputInterprocessShare(std::string channelName, std::shared_ptr<platform::TickClock> clock);
    void initialize() override;

private:
    void interruptLastFrameInput(std::uint64_t generation);

    mutable std::mutex m_namesLock;
    std::string m_channelName;
    std::string m_channelNotificationName;
    std::atomic<bool> m_paused { false };
    std::atomic<std::uint64_t> m_ignored { 0 };

    std::mutex sharedVideoFrameLock;
    PixelBufferRef sharedVideoFrame;

    // Frame arrivals and the last-frame timer agree under this lock on which frame was the last.
    std::mutex m_timerLock;
    std::uint64_t m_frameGeneration = 0;
    platform::SerialQueue m_timerQueue;

    std::unique_ptr<platform::sharedframe::AnnouncementListener> m_listener;
};

// Hands one announcement of the observed channel to its input. A null observer is a programming
// error and stops the program.
ZVK_EXPORT void distributedNotificationCallback(
    ZVKBlendoraInputInterprocessShare* observer, const ZVKDictionary& userInfo);

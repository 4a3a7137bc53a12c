#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayerItem.h"
#include "platform/core/Executor.h"

#include <memory>
#include <mutex>

class ZVKMediaPlayerItemVideoOutput;

class ZVK_EXPORT ZVKMediaPlayerItemVideoOutputPullDelegate {
public:
    virtual ~ZVKMediaPlayerItemVideoOutputPullDelegate() = default;
    virtual void outputMediaDataWillChange(ZVKMediaPlayerItemVideoOutput*) { }
};

// An item's frames by item time for one puller, which learns whether a time brings a frame it
// has not had yet. A puller that asks is told once, on its queue, when the item's frames can
// be read (the item has loaded).
class ZVK_EXPORT ZVKMediaPlayerItemVideoOutput : public std::enable_shared_from_this<ZVKMediaPlayerItemVideoOutput> {
public:
    static std::shared_ptr<ZVKMediaPlayerItemVideoOutput> create(std::shared_ptr<ZVKMediaPlayerItem> item);

    const std::shared_ptr<ZVKMediaPlayerItem>& item() const { return m_item; }
    // A null delegate or queue detaches: no notice is delivered from then on.
    void setDelegate(
        std::weak_ptr<ZVKMediaPlayerItemVideoOutputPullDelegate> delegate, const platform::Executor* queue);
    // One notice, once the item's frames can be read; the advance interval is not used (frames
    // are decoded when pulled).
    void requestNotificationOfMediaDataChangeWithAdvanceInterval(double seconds);

    // Whether the frame showing at `itemTime` differs from the last one copied.
    bool hasNewPixelBufferForItemTime(platform::MediaTime itemTime);
    // The frame showing at `itemTime`, or null; its time goes to `displayTime`.
    platform::PixelBufferRef copyPixelBufferForItemTime(platform::MediaTime itemTime, platform::MediaTime* displayTime);

private:
    explicit ZVKMediaPlayerItemVideoOutput(std::shared_ptr<ZVKMediaPlayerItem> item);

    const std::shared_ptr<ZVKMediaPlayerItem> m_item;
    std::mutex m_lock;
    std::weak_ptr<ZVKMediaPlayerItemVideoOutputPullDelegate> m_delegate;
    const platform::Executor* m_queue = nullptr;
    platform::PixelBufferRef m_lastCopied;
};

/*
 * Passes an item's frames to one puller and tells its delegate when the item has loaded. The
 * notice travels from the item's loading queue to the delegate's queue, and both steps hold the
 * output weakly, so a pending notice does not keep it alive. m_lock guards the delegate, its queue
 * and the last copied frame.
 */
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayerItemVideoOutput.h"

std::shared_ptr<ZVKMediaPlayerItemVideoOutput> ZVKMediaPlayerItemVideoOutput::create(
    std::shared_ptr<ZVKMediaPlayerItem> item)
{
    if (!item)
        return nullptr;
    return std::shared_ptr<ZVKMediaPlayerItemVideoOutput>(new ZVKMediaPlayerItemVideoOutput(std::move(item)));
}

ZVKMediaPlayerItemVideoOutput::ZVKMediaPlayerItemVideoOutput(std::shared_ptr<ZVKMediaPlayerItem> item)
    : m_item(std::move(item))
{
}

void ZVKMediaPlayerItemVideoOutput::setDelegate(
    std::weak_ptr<ZVKMediaPlayerItemVideoOutputPullDelegate> delegate, const platform::Executor* queue)
{
    std::lock_guard lock(m_lock);
    m_delegate = std::move(delegate);
    // Borrowed, not owned: the queue has to outlive its use here.
    m_queue = queue;
}

void ZVKMediaPlayerItemVideoOutput::requestNotificationOfMediaDataChangeWithAdvanceInterval(double)
{
    m_item->performWhenLoaded([weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        std::lock_guard lock(self->m_lock);
        if (!self->m_queue || self->m_delegate.expired())
            return;
        self->m_queue->post([weakSelf] {
            auto self = weakSelf.lock();
            if (!self)
                return;
            std::shared_ptr<ZVKMediaPlayerItemVideoOutputPullDelegate> delegate;
            {
                // Detached since it was posted: nothing to tell.
                std::lock_guard lock(self->m_lock);
                if (self->m_queue)
                    delegate = self->m_delegate.lock();
            }
            // Called with the lock released, so the delegate can call setDelegate or pull a frame
            // from inside the notice.
            if (delegate)
                delegate->outputMediaDataWillChange(self.get());
        });
    });
}

bool ZVKMediaPlayerItemVideoOutput::hasNewPixelBufferForItemTime(platform::MediaTime itemTime)
{
    auto frame = m_item->copyPixelBufferForItemTime(itemTime, nullptr);
    std::lock_guard lock(m_lock);
    // Comparing buffers is enough, as the item returns the same buffer for the same frame. Asking
    // does not count as copying, so the answer stays true until the frame is copied.
    return frame && frame.get() != m_lastCopied.get();
}

platform::PixelBufferRef ZVKMediaPlayerItemVideoOutput::copyPixelBufferForItemTime(
    platform::MediaTime itemTime, platform::MediaTime* displayTime)
{
    auto frame = m_item->copyPixelBufferForItemTime(itemTime, displayTime);
    std::lock_guard lock(m_lock);
    if (frame)
        m_lastCopied = frame;
    return frame;
}

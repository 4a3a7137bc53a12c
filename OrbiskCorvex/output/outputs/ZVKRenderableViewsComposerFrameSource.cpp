#include "ZVKRenderableViewsComposerFrameSource.h"

#include "OrbiskCorvex/output/outputs/ZVKOutputsManager.h"

#include <QCoreApplication>
#include <QThread>

std::shared_ptr<ZVKRenderableViewsComposerFrameSource> ZVKRenderableViewsComposerFrameSource::create(
    std::shared_ptr<ZVKRenderableViewsComposer> composer)
{
    if (!composer)
        return nullptr;
    return std::make_shared<ZVKRenderableViewsComposerFrameSource>(std::move(composer));
}

ZVKRenderableViewsComposerFrameSource::ZVKRenderableViewsComposerFrameSource(
    std::shared_ptr<ZVKRenderableViewsComposer> composer)
    : m_composer(std::move(composer))
{
}

void ZVKRenderableViewsComposerFrameSource::addListener(std::weak_ptr<ZVKOutputsManager> listener)
{
    {
        std::lock_guard lock(m_listenerLock);
        m_listener = std::move(listener);
    }
    // Outside the lock: adding a listener may start the composer, which waits on the video queue.
    m_composer->addListener(shared_from_this());
}

void ZVKRenderableViewsComposerFrameSource::removeListener(const ZVKOutputsManager* listener)
{
    {
        std::lock_guard lock(m_listenerLock);
        // The manager asks from its destructor, when its weak handle has already expired.
        auto current = m_listener.lock();
        if (current && current.get() != listener)
            return;
        m_listener.reset();
    }
    // The composer's listeners change on the main thread; a manager whose last holder let go on a
    // frame thread ends there, so its removal goes to main.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(
            app, [self = shared_from_this()] { self->m_composer->removeListener(self); }, Qt::QueuedConnection);
        return;
    }
    m_composer->removeListener(shared_from_this());
}

std::shared_ptr<ZVKOutputsManager> ZVKRenderableViewsComposerFrameSource::listener() const
{
    std::lock_guard lock(m_listenerLock);
    return m_listener.lock();
}

void ZVKRenderableViewsComposerFrameSource::videoRenderableViewsComposerVideoFrameAvailable(
    ZVKRenderableViewsComposer*, platform::PixelBuffer* frame, std::uint64_t renderingPass)
{
    if (auto manager = listener())
        manager->videoFrameAvailable(frame, renderingPass);
}

void ZVKRenderableViewsComposerFrameSource::videoRenderableViewsComposerAudioBufferAvailable(
    ZVKRenderableViewsComposer*, BDAudioBuffer* buffer)
{
    if (auto manager = listener())
        manager->audioBufferAvailable(buffer);
}

void ZVKRenderableViewsComposerFrameSource::videoRenderableViewsComposerPreviewVideoFrameAvailable(
    ZVKRenderableViewsComposer*, platform::PixelBuffer* frame)
{
    if (auto manager = listener())
        manager->previewVideoFrameAvailable(frame);
}

/*
 * Tracks when submitted GL work finishes and then runs the registered handlers. commit() places a
 * fence and, if there are handlers, posts a wait to the video queue; waitUntilCompleted() may also
 * be called directly, and m_completed keeps a later wait from repeating the work.
 */
#include "OrbiskCorvex/core/gpu/ZVKCommandBuffer.h"

#include "OrbiskCorvex/core/gpu/ZVKGpuCleanup.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "platform/core/SerialQueue.h"

#include <epoxy/gl.h>

std::shared_ptr<ZVKCommandBuffer> ZVKCommandBuffer::create()
{
    return std::shared_ptr<ZVKCommandBuffer>(new ZVKCommandBuffer());
}

ZVKCommandBuffer::~ZVKCommandBuffer()
{
    // The task captures the fence by value because this object is gone when it runs.
    if (GLsync fence = static_cast<GLsync>(m_fence))
        zvkgpu::releaseOnVideoQueue([fence] { glDeleteSync(fence); });
}

void ZVKCommandBuffer::addCompletedHandler(std::function<void()> handler)
{
    if (handler && !m_committed)
        m_handlers.push_back(std::move(handler));
}

void ZVKCommandBuffer::prependCompletedHandler(std::function<void()> handler)
{
    if (handler && !m_committed)
        m_handlers.insert(m_handlers.begin(), std::move(handler));
}

void ZVKCommandBuffer::commit()
{
    if (m_committed)
        return;
    m_committed = true;
    m_fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    if (m_handlers.empty())
        return;
    // Handlers run after the fence, on the video queue, after the task that committed.
    auto self = shared_from_this();
    // Capturing self keeps the buffer alive until the wait has ended.
    ZVKMetalDriver::sharedDriver()->videoProcessingQueue().post([self] {
        if (!zvkgpu::processIsExiting())
            self->waitUntilCompleted();
    });
}

void ZVKCommandBuffer::waitUntilCompleted()
{
    if (!m_committed || m_completed)
        return;
    if (m_fence) {
        // Each wait lasts up to one second and repeats only on timeout, so a failed wait also ends
        // the loop.
        while (glClientWaitSync(static_cast<GLsync>(m_fence), GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000)
            == GL_TIMEOUT_EXPIRED) { }
    }
    complete();
}

void ZVKCommandBuffer::complete()
{
    // Set before the handlers run, so one that calls waitUntilCompleted() returns at once.
    m_completed = true;
    auto handlers = std::move(m_handlers);
    m_handlers.clear();
    for (auto& handler : handlers)
        handler();
}

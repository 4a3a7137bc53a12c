#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <functional>
#include <memory>
#include <vector>

// A batch of GL work ended by a fence. Completion handlers run on the video-processing queue
// once the fence has signalled: in `waitUntilCompleted`, or in a task queued at commit.
class ZVK_EXPORT ZVKCommandBuffer : public std::enable_shared_from_this<ZVKCommandBuffer> {
public:
    ~ZVKCommandBuffer();
    static std::shared_ptr<ZVKCommandBuffer> create();
    void addCompletedHandler(std::function<void()> handler);
    // Runs before the handlers added so far (a readback their users rely on).
    void prependCompletedHandler(std::function<void()> handler);
    void commit();
    void waitUntilCompleted();
    bool isCompleted() const { return m_completed; }

private:
    ZVKCommandBuffer() = default;
    void complete();
    std::vector<std::function<void()>> m_handlers;
    void* m_fence = nullptr;
    bool m_committed = false;
    bool m_completed = false;
};
using ZVKCommandBufferRef = std::shared_ptr<ZVKCommandBuffer>;

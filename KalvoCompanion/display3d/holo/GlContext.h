#pragma once

#include "platform/core/Error.h"
#include "platform/core/SerialQueue.h"

#include <functional>
#include <memory>

namespace kalvo {

// A headless OpenGL 4.5 core context (EGL, surfaceless Mesa platform) owned by one thread,
// "holo-gl". Every GL call of the scene and the renderer runs there through run().
class GlContext {
public:
    static platform::Result<std::shared_ptr<GlContext>> make();
    ~GlContext();

    // Runs the work on the GL thread with the context current, and waits for it.
    void run(const std::function<void()>& work) const;
    // Queues the work on the GL thread and returns at once.
    void runAsync(std::function<void()> work) const;
    // GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
    const std::string& renderer() const { return m_renderer; }
    bool isSoftware() const;

private:
    GlContext() = default;
    struct Egl;
    std::unique_ptr<Egl> m_egl;
    std::unique_ptr<platform::SerialQueue> m_queue;
    std::string m_renderer;
};

} // namespace kalvo

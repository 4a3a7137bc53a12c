/*
 * Brings up a windowless EGL display and an OpenGL 4.5 core context on the thread of a serial
 * queue, then lets callers send work to that queue. The queue has to exist before any EGL call,
 * because the context is made current on its thread and GL calls must follow it there through
 * run() or runAsync(). The destructor posts the teardown to the same queue.
 */
#include "GlContext.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace kalvo {

struct GlContext::Egl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
};

namespace {

// Must run on the thread of the failed EGL call and before any other EGL call: eglGetError()
// reports the last call of that thread and resets the code.
platform::Error eglError(const QString& step)
{
    return platform::Error { "GlContext", eglGetError(), QStringLiteral("EGL: %1 failed").arg(step) };
}

} // namespace

platform::Result<std::shared_ptr<GlContext>> GlContext::make()
{
    std::shared_ptr<GlContext> made(new GlContext);
    made->m_egl = std::make_unique<Egl>();
    made->m_queue = std::make_unique<platform::SerialQueue>("holo-gl");
    std::optional<platform::Error> failure;
    made->m_queue->runSync([&] {
        Egl& egl = *made->m_egl;
        egl.display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (egl.display == EGL_NO_DISPLAY) {
            failure = eglError("surfaceless display");
            return;
        }
        if (!eglInitialize(egl.display, nullptr, nullptr)) {
            failure = eglError("initialisation");
            // A cleared display tells the destructor to skip eglTerminate; the later failures keep
            // it, so that the display is still terminated.
            egl.display = EGL_NO_DISPLAY;
            return;
        }
        // The bound API is per-thread state that starts as OpenGL ES, so it must be switched
        // before eglCreateContext.
        if (!eglBindAPI(EGL_OPENGL_API)) {
            failure = eglError("binding OpenGL");
            return;
        }
        const EGLint attributes[] = { EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE };
        egl.context = eglCreateContext(egl.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (egl.context == EGL_NO_CONTEXT) {
            failure = eglError("creating a GL 4.5 core context");
            return;
        }
        if (!eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context)) {
            failure = eglError("making the context current");
            return;
        }
        // Depth in [0, 1], as the projection expects.
        glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        // Copied into a string here, while the context is current, so isSoftware() needs no GL
        // call.
        made->m_renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    });
    if (failure)
        return *failure;
    return made;
}

GlContext::~GlContext()
{
    if (!m_queue)
        return;
    // Queued work runs before the queue's thread stops. The job owns the EGL handles: let go of
    // from its own thread, the queue runs it after this object is gone.
    m_queue->post([egl = std::shared_ptr<Egl>(std::move(m_egl))] {
        if (egl->display == EGL_NO_DISPLAY)
            return;
        eglMakeCurrent(egl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (egl->context != EGL_NO_CONTEXT)
            eglDestroyContext(egl->display, egl->context);
        eglTerminate(egl->display);
    });
    m_queue.reset();
}

void GlContext::run(const std::function<void()>& work) const
{
    m_queue->runSync(work);
}

void GlContext::runAsync(std::function<void()> work) const
{
    m_queue->post(std::move(work));
}

bool GlContext::isSoftware() const
{
    return m_renderer.find("llvmpipe") != std::string::npos || m_renderer.find("softpipe") != std::string::npos;
}

} // namespace kalvo

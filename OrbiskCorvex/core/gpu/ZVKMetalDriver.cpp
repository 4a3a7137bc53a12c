/*
 * Owns the single EGL context and funnels GL work to the serial queue whose thread has it current.
 * The first sharedDriver() call starts the queue, creates the context there, compiles the built-in
 * shaders, and only then publishes the driver to the cleanup code and registers the exit handler.
 * Later work enters through a synchronous, an asynchronous or a cleanup call, and the closed flag
 * is checked as that work starts. Samplers, shader libraries and the pixel buffer map have a mutex
 * each. readTexture() and writeTexture() do not switch threads: their caller must already be on
 * the queue.
 */
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

#include "OrbiskCorvex/core/gpu/ZVKGpuCleanup.h"
#include "OrbiskCorvex/core/utilities/_ZVKMainQueue.h"
#include "platform/core/SerialQueue.h"

#include <algorithm>
#include <cstdlib>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace {

constexpr const char* kVideoProcessingQueueLabel = "com.orbisk.corvex.metaldriver.videoprocessingqueuekey";

} // namespace

ZVKMetalDriver* ZVKMetalDriver::sharedDriver()
{
    // Made once and kept for the process: GL objects are released on its thread until exit.
    static ZVKMetalDriver* instance = [] {
        auto* driver = new ZVKMetalDriver();
        if (!driver->initUniqueInstance()) {
            // The destructor copes with a half-built driver: queue, display and context may each
            // have been reached or not.
            delete driver;
            return static_cast<ZVKMetalDriver*>(nullptr);
        }
        zvkgpu::setLiveDriver(driver);
        // Registered after EGL's own exit handler, so it runs first: cleanup handed over from
        // now on is dropped, work already queued finishes while the context exists, and the
        // queue closes behind it: whatever reaches it later (a frame another thread was still
        // composing) is skipped as it comes to run, not drawn while EGL takes the context down.
        std::atexit([] {
            zvkgpu::markProcessExiting();
            zvkgpu::liveDriver()->videoProcessingQueue().runSync([] { zvkgpu::closeVideoQueue(); });
        });
        return driver;
    }();
    return instance;
}

bool ZVKMetalDriver::platformSupportsMetalRendering()
{
    return sharedDriver() != nullptr;
}

ZVKMetalDriver::ZVKMetalDriver() = default;

ZVKMetalDriver::~ZVKMetalDriver()
{
    if (m_queue) {
        // A context has to be released on the thread where it is current, so this runs on the
        // queue before the queue itself goes. Shaders compiled before a failed start go with the
        // context, since their own cleanup finds no live driver.
        m_queue->runSync([this] {
            if (m_context) {
                eglMakeCurrent(static_cast<EGLDisplay>(m_display), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
                eglDestroyContext(static_cast<EGLDisplay>(m_display), static_cast<EGLContext>(m_context));
            }
        });
        m_queue.reset();
    }
}

bool ZVKMetalDriver::setUpContext()
{
    EGLDisplay display = EGL_NO_DISPLAY;
    // Passing no display asks for client extensions, which can be queried before any display
    // exists. The surfaceless platform needs no window system; the default display is the
    // fallback.
    if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
        display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY)
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return false;
    m_display = display;
    // EGL starts each thread on OpenGL ES, so desktop GL must be bound on this thread before the
    // context is created.
    if (!eglBindAPI(EGL_OPENGL_API))
        return false;
    const EGLint attributes[] = { EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE };
    // No config is needed because the context is made current without a surface; drawing goes to
    // textures rather than a window.
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT)
        return false;
    // Stored before the checks below, so that the destructor still destroys the context when one
    // of them fails.
    m_context = context;
    // The version is major times ten plus minor, so 4.5 reads as 45 and 4.4, at 44, is refused. It
    // can only be asked once the context is current.
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) || epoxy_gl_version() < 45)
        return false;
    m_renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // ZVKTexture::create() refuses a width or height above this limit.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_maxTextureSize);
    // Attributes come from a vertex array with no buffers bound until a draw streams them.
    GLuint vertexArray = 0;
    glCreateVertexArrays(1, &vertexArray);
    // A core profile context cannot draw without a bound vertex array, so this one stays bound.
    glBindVertexArray(vertexArray);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glEnable(GL_PROGRAM_POINT_SIZE);
    return true;
}

bool ZVKMetalDriver::initUniqueInstance()
{
    m_queue = std::make_unique<platform::SerialQueue>(kVideoProcessingQueueLabel);
    bool ok = false;
    std::vector<ZVKFunctionRef> functions;
    for (const auto& shader : ZVKEmbeddedShaders())
        functions.push_back(std::make_shared<ZVKFunction>(
            shader.name, shader.vertex ? ZVKFunctionType::Vertex : ZVKFunctionType::Fragment, shader.source));
    // Uses the queue directly because sharedDriver() is still initialising its static. Code run
    // here must not call sharedDriver(): the video thread would wait for that initialisation while
    // this thread waits for the video thread.
    m_queue->runSync([&] {
        if (!setUpContext())
            return;
        for (auto& function : functions)
            if (!function->compiledShader())
                return;
        ok = true;
    });
    if (!ok)
        return false;
    // The built-in library goes in first, so its functions are found ahead of same-named ones in
    // libraries added later.
    m_libraries.push_back(std::make_shared<ZVKShaderLibrary>(std::string(), std::move(functions)));
    m_generator = std::make_unique<ZVKPipelineStateGenerator>();
    return true;
}

void ZVKMetalDriver::runSynchronouslyOnVideoProcessingQueue(const std::function<void()>& work)
{
    if (!work)
        return;
    // Waiting on the serial queue from its own thread would never end, so nested calls run in
    // place.
    if (isOnVideoProcessingQueue()) {
        zvkgpu::runUnlessClosed(work);
        return;
    }
    // Main serves its hand-back inbox while it waits: the work may need main synchronously.
    _ZVKMainQueue::adoptInboxIfOnMainThread();
    // Capturing by reference is enough here, as the caller's function outlives the wait.
    m_queue->runSync([&work] { zvkgpu::runUnlessClosed(work); });
}

void ZVKMetalDriver::runAsynchronouslyOnVideoProcessingQueue(std::function<void()> work)
{
    if (!work)
        return;
    // On the video thread the work finishes before this call returns, ahead of tasks already
    // waiting in the queue.
    if (isOnVideoProcessingQueue())
        zvkgpu::runUnlessClosed(work);
    else
        m_queue->post([work = std::move(work)] { zvkgpu::runUnlessClosed(work); });
}

void ZVKMetalDriver::performCleanup(std::function<void()> work)
{
    // Nothing waits for a release: once the process exits it is dropped as it is handed over.
    if (!work || zvkgpu::processIsExiting())
        return;
    if (isOnVideoProcessingQueue())
        zvkgpu::runUnlessClosed(work);
    else
        m_queue->post([work = std::move(work)] { zvkgpu::runUnlessClosed(work); });
}

bool ZVKMetalDriver::isOnVideoProcessingQueue() const
{
    return m_queue->isCurrent();
}

namespace {
ZVKSamplerStateRef makeSampler(bool mipmapping, bool nearest)
{
    auto sampler = std::make_shared<ZVKSamplerState>();
    sampler->mipmapping = mipmapping;
    sampler->nearest = nearest;
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        glCreateSamplers(1, &sampler->name);
        const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
        // Only minification can use mip levels, so the mipmapping sampler blends between two
        // levels here and magnifies with the plain filter.
        glSamplerParameteri(sampler->name, GL_TEXTURE_MIN_FILTER, mipmapping ? GL_LINEAR_MIPMAP_LINEAR : filter);
        glSamplerParameteri(sampler->name, GL_TEXTURE_MAG_FILTER, filter);
        glSamplerParameteri(sampler->name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(sampler->name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    });
    return sampler;
}
} // namespace

ZVKSamplerStateRef ZVKMetalDriver::defaultTextureSampler()
{
    std::lock_guard lock(m_samplersLock);
    if (!m_defaultSampler)
        m_defaultSampler = makeSampler(false, false);
    return m_defaultSampler;
}

ZVKSamplerStateRef ZVKMetalDriver::mipmappingTextureSampler()
{
    std::lock_guard lock(m_samplersLock);
    if (!m_mipmappingSampler)
        m_mipmappingSampler = makeSampler(true, false);
    return m_mipmappingSampler;
}

ZVKSamplerStateRef ZVKMetalDriver::nearestTextureSampler()
{
    std::lock_guard lock(m_samplersLock);
    if (!m_nearestSampler)
        m_nearestSampler = makeSampler(false, true);
    return m_nearestSampler;
}

ZVKFunctionRef ZVKMetalDriver::newFunctionWithName(const std::string& name) const
{
    std::lock_guard lock(m_librariesLock);
    // Libraries are searched in insertion order and the first match wins.
    for (const auto& library : m_libraries)
        if (auto function = library->newFunctionWithName(name))
            return function;
    return nullptr;
}

bool ZVKMetalDriver::containsShadersLibraryWithLabel(const std::string& label) const
{
    if (label.empty())
        return false;
    std::lock_guard lock(m_librariesLock);
    return std::any_of(m_libraries.begin(), m_libraries.end(), [&](const auto& l) { return l->label() == label; });
}

bool ZVKMetalDriver::extendShadersLibraryWithContentsOfMTLLibrary(const ZVKShaderLibraryRef& library)
{
    if (!library || library->label().empty())
        return false;
    std::lock_guard lock(m_librariesLock);
    // An existing label is not replaced: remove the old library first, then add the new one.
    for (const auto& l : m_libraries)
        if (l->label() == library->label())
            return false;
    m_libraries.push_back(library);
    return true;
}

bool ZVKMetalDriver::removeShadersLibraryWithLabel(const std::string& label)
{
    if (label.empty())
        return false;
    std::lock_guard lock(m_librariesLock);
    auto it = std::find_if(m_libraries.begin(), m_libraries.end(), [&](const auto& l) { return l->label() == label; });
    if (it == m_libraries.end())
        return false;
    // Functions already handed out stay valid, because their holders share ownership of them.
    m_libraries.erase(it);
    return true;
}

std::vector<ZVKShaderLibraryRef> ZVKMetalDriver::shadersLibraries() const
{
    std::lock_guard lock(m_librariesLock);
    // Returns a copy, so the caller can walk the list without the lock while others change it.
    return m_libraries;
}

void ZVKMetalDriver::registerTextureBackedPixelBuffer(const platform::PixelBuffer* buffer, const ZVKTextureRef& texture)
{
    std::lock_guard lock(m_backingLock);
    // The map holds a weak reference, so registration does not keep the texture alive. Registering
    // the same buffer again replaces its entry.
    m_backing[buffer] = texture;
}

void ZVKMetalDriver::unregisterTextureBackedPixelBuffer(const platform::PixelBuffer* buffer)
{
    std::lock_guard lock(m_backingLock);
    m_backing.erase(buffer);
}

ZVKTextureRef ZVKMetalDriver::textureBackingPixelBuffer(const platform::PixelBuffer* buffer) const
{
    std::lock_guard lock(m_backingLock);
    auto it = m_backing.find(buffer);
    // An entry whose texture is gone gives null, just like a buffer that was not registered.
    return it == m_backing.end() ? nullptr : it->second.lock();
}

void ZVKMetalDriver::readTexture(const ZVKTexture& texture, void* bytes, std::size_t bytesPerRow)
{
    // GL_RGBA of BGRA bytes is a plain copy on llvmpipe; GL_BGRA would swizzle.
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(bytesPerRow / 4));
    glGetTextureImage(texture.name(), 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(bytesPerRow * texture.height()), bytes);
    // Pixel-store settings belong to the shared context; a row length left behind would skew the
    // next transfer that relies on tightly packed rows.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

void ZVKMetalDriver::writeTexture(const ZVKTexture& texture, const void* bytes, std::size_t bytesPerRow)
{
    // `bytes` must cover every row of the texture at this stride, since the upload spans its full
    // width and height.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(bytesPerRow / 4));
    glTextureSubImage2D(texture.name(), 0, 0, 0, texture.width(), texture.height(), GL_RGBA, GL_UNSIGNED_BYTE, bytes);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

#include "platform/core/SerialQueue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

const std::uint64_t kBlendoraMetalDriverProjectionMatrixBindIndex = 0;
const std::uint64_t kBlendoraMetalDriverVertexBufferBindIndex = 1;
const std::uint64_t kBlendoraMetalDriverTexure0CoordinatesBindIndex = 2;
const std::uint64_t kBlendoraMetalDriverOpacityBindIndex = 3;
const std::uint64_t kBlendoraMetalDriverPositionTranslationMatrixBindIndex = 4;
const std::uint64_t kBlendoraMetalDriverPerspectiveMatrixBindIndex = 5;
const std::uint64_t kBlendoraMetalDriverTexture0BindIndex = 0;

namespace {

constexpr const char* kVideoProcessingQueueLabel = "com.orbisk.corvex.metaldriver.videoprocessingqueuekey";

// Set once the driver is up; cleanup never asks for the driver while it is being made.
std::atomic<ZVKMetalDriver*> g_driver { nullptr };
// Set when the process exits: EGL tears its context down then, so later GL cleanup is skipped.
std::atomic<bool> g_exiting { false };

// Runs GL cleanup on the video thread whoever drops the last handle.
void onVideoQueue(std::function<void()> work)
{
    ZVKMetalDriver* driver = g_driver.load();
    if (!driver || g_exiting)
        return;
    if (driver->isOnVideoProcessingQueue())
        work();
    else
        driver->videoProcessingQueue().post(std::move(work));
}

} // namespace

// ---- textures, buffers, functions, libraries, states

std::shared_ptr<ZVKTexture> ZVKTexture::create(
    int width, int height, int mipmapLevelCount, int sampleCount, std::uint64_t pixelFormat)
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver || width <= 0 || height <= 0 || width > driver->maxSupportedTextureSize().width
        || height > driver->maxSupportedTextureSize().height)
        return nullptr;
    std::shared_ptr<ZVKTexture> texture(new ZVKTexture());
    texture->m_width = width;
    texture->m_height = height;
    texture->m_mipmapLevelCount = std::max(1, mipmapLevelCount);
    texture->m_sampleCount = std::max(1, sampleCount);
    texture->m_pixelFormat = pixelFormat;
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        GLuint name = 0;
        if (texture->m_sampleCount > 1) {
            glCreateTextures(GL_TEXTURE_2D_MULTISAMPLE, 1, &name);
            glTextureStorage2DMultisample(name, texture->m_sampleCount, GL_RGBA8, width, height, GL_TRUE);
        } else {
            glCreateTextures(GL_TEXTURE_2D, 1, &name);
            glTextureStorage2D(name, texture->m_mipmapLevelCount, GL_RGBA8, width, height);
            // A BGRA texture holds BGRA bytes: sampling swizzles them back to RGBA.
            if (pixelFormat == ZVKPixelFormatBGRA8Unorm) {
                const GLint swizzle[] = { GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA };
                glTextureParameteriv(name, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
            }
        }
        texture->m_name = name;
    });
    if (!texture->m_name)
        return nullptr;
    return texture;
}

ZVKTexture::~ZVKTexture()
{
    if (GLuint name = m_name)
        onVideoQueue([name] { glDeleteTextures(1, &name); });
}

ZVKGpuBuffer::ZVKGpuBuffer(std::size_t length)
    : m_bytes(length)
{
}

ZVKFunction::ZVKFunction(std::string name, ZVKFunctionType type, std::string source)
    : m_name(std::move(name))
    , m_type(type)
    , m_source(std::move(source))
{
}

ZVKFunction::~ZVKFunction()
{
    if (GLuint shader = m_shader)
        onVideoQueue([shader] { glDeleteShader(shader); });
}

std::uint32_t ZVKFunction::compiledShader()
{
    if (m_compiled)
        return m_shader;
    m_compiled = true;
    GLuint shader = glCreateShader(m_type == ZVKFunctionType::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    const char* text = m_source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glDeleteShader(shader);
        return 0;
    }
    m_shader = shader;
    return m_shader;
}

ZVKShaderLibrary::ZVKShaderLibrary(std::string label, std::vector<ZVKFunctionRef> functions)
    : m_label(std::move(label))
{
    for (auto& function : functions)
        if (function)
            m_functions.emplace(function->name(), std::move(function));
}

ZVKFunctionRef ZVKShaderLibrary::newFunctionWithName(const std::string& name) const
{
    auto it = m_functions.find(name);
    return it == m_functions.end() ? nullptr : it->second;
}

std::vector<std::string> ZVKShaderLibrary::functionNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, function] : m_functions)
        names.push_back(name);
    return names;
}

ZVKRenderPipelineState::~ZVKRenderPipelineState()
{
    if (GLuint program = m_program)
        onVideoQueue([program] { glDeleteProgram(program); });
}

// ---- command buffers

std::shared_ptr<ZVKCommandBuffer> ZVKCommandBuffer::create()
{
    return std::shared_ptr<ZVKCommandBuffer>(new ZVKCommandBuffer());
}

ZVKCommandBuffer::~ZVKCommandBuffer()
{
    if (GLsync fence = static_cast<GLsync>(m_fence))
        onVideoQueue([fence] { glDeleteSync(fence); });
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
    ZVKMetalDriver::sharedDriver()->videoProcessingQueue().post([self] {
        if (!g_exiting)
            self->waitUntilCompleted();
    });
}

void ZVKCommandBuffer::waitUntilCompleted()
{
    if (!m_committed || m_completed)
        return;
    if (m_fence) {
        while (glClientWaitSync(static_cast<GLsync>(m_fence), GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000)
            == GL_TIMEOUT_EXPIRED) { }
    }
    complete();
}

void ZVKCommandBuffer::complete()
{
    m_completed = true;
    auto handlers = std::move(m_handlers);
    m_handlers.clear();
    for (auto& handler : handlers)
        handler();
}

// ---- driver

ZVKMetalDriver* ZVKMetalDriver::sharedDriver()
{
    // Made once and kept for the process: GL objects are released on its thread until exit.
    static ZVKMetalDriver* instance = [] {
        auto* driver = new ZVKMetalDriver();
        if (!driver->initUniqueInstance()) {
            delete driver;
            return static_cast<ZVKMetalDriver*>(nullptr);
        }
        g_driver = driver;
        // Registered after EGL's own exit handler, so it runs first: work already queued
        // finishes while the context exists, and cleanup queued later is dropped.
        std::atexit([] {
            g_exiting = true;
            g_driver.load()->videoProcessingQueue().runSync([] {});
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
    if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
        display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY)
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return false;
    m_display = display;
    if (!eglBindAPI(EGL_OPENGL_API))
        return false;
    const EGLint attributes[] = { EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE };
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT)
        return false;
    m_context = context;
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) || epoxy_gl_version() < 45)
        return false;
    m_renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_maxTextureSize);
    // Attributes come from a vertex array with no buffers bound until a draw streams them.
    GLuint vertexArray = 0;
    glCreateVertexArrays(1, &vertexArray);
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
    m_libraries.push_back(std::make_shared<ZVKShaderLibrary>(std::string(), std::move(functions)));
    m_generator = std::make_unique<ZVKPipelineStateGenerator>();
    return true;
}

void ZVKMetalDriver::runSynchronouslyOnVideoProcessingQueue(const std::function<void()>& work)
{
    if (!work)
        return;
    if (isOnVideoProcessingQueue())
        work();
    else
        m_queue->runSync(work);
}

void ZVKMetalDriver::runAsynchronouslyOnVideoProcessingQueue(std::function<void()> work)
{
    if (!work)
        return;
    if (isOnVideoProcessingQueue())
        work();
    else
        m_queue->post(std::move(work));
}

void ZVKMetalDriver::performCleanup(std::function<void()> work)
{
    if (g_exiting)
        return;
    if (isOnVideoProcessingQueue())
        work();
    else
        m_queue->post(std::move(work));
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
    m_libraries.erase(it);
    return true;
}

std::vector<ZVKShaderLibraryRef> ZVKMetalDriver::shadersLibraries() const
{
    std::lock_guard lock(m_librariesLock);
    return m_libraries;
}

void ZVKMetalDriver::registerTextureBackedPixelBuffer(const platform::PixelBuffer* buffer, const ZVKTextureRef& texture)
{
    std::lock_guard lock(m_backingLock);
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
    return it == m_backing.end() ? nullptr : it->second.lock();
}

void ZVKMetalDriver::readTexture(const ZVKTexture& texture, void* bytes, std::size_t bytesPerRow)
{
    // GL_RGBA of BGRA bytes is a plain copy on llvmpipe; GL_BGRA would swizzle.
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(bytesPerRow / 4));
    glGetTextureImage(texture.name(), 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(bytesPerRow * texture.height()), bytes);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

void ZVKMetalDriver::writeTexture(const ZVKTexture& texture, const void* bytes, std::size_t bytesPerRow)
{
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(bytesPerRow / 4));
    glTextureSubImage2D(texture.name(), 0, 0, 0, texture.width(), texture.height(), GL_RGBA, GL_UNSIGNED_BYTE, bytes);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// ---- pipeline states

ZVKRenderPipelineStateRef ZVKPipelineStateGenerator::defaultState()
{
    {
        std::lock_guard lock(m_lock);
        if (m_defaultState)
            return m_defaultState;
    }
    auto state = generateCachedState(nullptr, nullptr, m_defaultBlending, false);
    std::lock_guard lock(m_lock);
    if (!m_defaultState)
        m_defaultState = state;
    return m_defaultState;
}

ZVKRenderPipelineStateRef ZVKPipelineStateGenerator::generateCachedState(
    const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment)
{
    return generateCachedState(vertex, fragment, m_defaultBlending, false);
}

ZVKRenderPipelineStateRef ZVKPipelineStateGenerator::generateCachedState(
    const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment, bool useMSAA)
{
    return generateCachedState(vertex, fragment, m_defaultBlending, useMSAA);
}

ZVKRenderPipelineStateRef ZVKPipelineStateGenerator::generateCachedState(
    const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment, std::uint64_t blending)
{
    return generateCachedState(vertex, fragment, blending, false);
}

ZVKRenderPipelineStateRef ZVKPipelineStateGenerator::generateCachedState(
    const ZVKFunctionRef& vertexIn, const ZVKFunctionRef& fragmentIn, std::uint64_t blending, bool useMSAA)
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    ZVKFunctionRef vertex = vertexIn ? vertexIn : driver->newFunctionWithName("defaultVertexShader");
    ZVKFunctionRef fragment = fragmentIn ? fragmentIn : driver->newFunctionWithName("defaultTexturedFragmentShader");
    if (!vertex || !fragment)
        return nullptr;
    const Key key { vertex.get(), fragment.get(), blending, useMSAA };
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_states.find(key); it != m_states.end())
            return it->second->renderPipelineState;
    }
    ZVKRenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = vertex;
    descriptor.fragmentFunction = fragment;
    descriptor.rasterSampleCount = useMSAA ? 4 : 1;
    static constexpr ZVKBlendFactor factors[4][2] = {
        { ZVKBlendFactor::SourceAlpha, ZVKBlendFactor::OneMinusSourceAlpha },
        { ZVKBlendFactor::One, ZVKBlendFactor::OneMinusSourceAlpha },
        { ZVKBlendFactor::One, ZVKBlendFactor::One },
        { ZVKBlendFactor::Zero, ZVKBlendFactor::OneMinusSourceAlpha },
    };
    if (blending <= 3) {
        descriptor.blendingEnabled = true;
        descriptor.sourceFactor = factors[blending][0];
        descriptor.destinationFactor = factors[blending][1];
    }
    auto state = generateStateWithDescription(descriptor);
    std::lock_guard lock(m_lock);
    auto [it, inserted] = m_states.emplace(key, std::make_shared<ZVKRenderPipelineStateInfo>(state, useMSAA));
    if (inserted) {
        m_keptFunctions.push_back(vertex);
        m_keptFunctions.push_back(fragment);
    }
    return it->second->renderPipelineState;
}

ZVKRenderPipelineStateRef ZVKPipelineStateGenerator::generateStateWithDescription(
    const ZVKRenderPipelineDescriptor& descriptor)
{
    if (!descriptor.vertexFunction || !descriptor.fragmentFunction
        || descriptor.vertexFunction->functionType() != ZVKFunctionType::Vertex
        || descriptor.fragmentFunction->functionType() != ZVKFunctionType::Fragment)
        return nullptr;
    ZVKRenderPipelineStateRef result;
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        GLuint vertexShader = descriptor.vertexFunction->compiledShader();
        GLuint fragmentShader = descriptor.fragmentFunction->compiledShader();
        if (!vertexShader || !fragmentShader)
            return;
        GLuint program = glCreateProgram();
        glAttachShader(program, vertexShader);
        glAttachShader(program, fragmentShader);
        glLinkProgram(program);
        glDetachShader(program, vertexShader);
        glDetachShader(program, fragmentShader);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) {
            glDeleteProgram(program);
            return;
        }
        result.reset(new ZVKRenderPipelineState());
        result->m_program = program;
        result->m_descriptor = descriptor;
    });
    return result;
}

bool ZVKPipelineStateGenerator::generatedStateIsUsesMSAA(const ZVKRenderPipelineStateRef& state)
{
    if (!state)
        return false;
    std::lock_guard lock(m_lock);
    for (const auto& [key, info] : m_states)
        if (info->renderPipelineState == state && info->useMSAA)
            return true;
    return false;
}

// ---- buffer cache

ZVKGpuBufferRef ZVKMetalBuffersCache::requestBufferOfLength(std::uint64_t length)
{
    std::lock_guard lock(m_lock);
    ZVKGpuBufferRef buffer;
    auto& idle = m_nonUsedBuffers[length];
    if (!idle.empty()) {
        buffer = *idle.begin();
        idle.erase(idle.begin());
    } else {
        buffer = std::make_shared<ZVKGpuBuffer>(length);
    }
    m_usedBuffers[length].insert(buffer);
    return buffer;
}

void ZVKMetalBuffersCache::returnBuffer(const ZVKGpuBufferRef& buffer)
{
    if (!buffer)
        return;
    std::lock_guard lock(m_lock);
    auto used = m_usedBuffers.find(buffer->length());
    if (used == m_usedBuffers.end() || !used->second.erase(buffer))
        return;
    m_nonUsedBuffers[buffer->length()].insert(buffer);
}

// ---- texture cache

ZVKMetalTexture::~ZVKMetalTexture()
{
    if (m_recycle)
        if (auto cache = m_cache.lock())
            cache->recycle(std::move(m_texture));
}

ZVKMetalTextureCacheRef ZVKMetalTextureCache::create()
{
    if (!ZVKMetalDriver::sharedDriver())
        return nullptr;
    return ZVKMetalTextureCacheRef(new ZVKMetalTextureCache());
}

void ZVKMetalTextureCache::recycle(ZVKTextureRef texture)
{
    if (!texture)
        return;
    std::lock_guard lock(m_lock);
    // A few idle textures per size are enough for the frames in flight.
    if (m_idle.count({ texture->width(), texture->height() }) < 8)
        m_idle.emplace(std::pair { texture->width(), texture->height() }, std::move(texture));
}

std::int32_t ZVKMetalTextureCache::createTextureFromImage(platform::PixelBuffer* image, std::uint64_t pixelFormat,
    std::size_t width, std::size_t height, std::size_t planeIndex, ZVKMetalTextureRef* textureOut)
{
    if (!textureOut)
        return kZVKReturnInvalidArgument;
    *textureOut = nullptr;
    if (!image || planeIndex != 0 || width == 0 || height == 0)
        return kZVKReturnInvalidArgument;
    if (pixelFormat != ZVKPixelFormatBGRA8Unorm || image->pixelFormat() != platform::kPixelFormat32BGRA)
        return kZVKReturnInvalidPixelFormat;
    if (width > std::size_t(image->width()) || height > std::size_t(image->height()))
        return kZVKReturnInvalidArgument;
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    ZVKMetalTextureRef wrapper(new ZVKMetalTexture());
    wrapper->m_buffer = platform::Ref<platform::PixelBuffer>::retain(image);
    if (auto backing = driver->textureBackingPixelBuffer(image);
        backing && std::size_t(backing->width()) == width && std::size_t(backing->height()) == height) {
        wrapper->m_texture = backing;
        *textureOut = wrapper;
        return kZVKReturnSuccess;
    }
    ZVKTextureRef texture;
    {
        std::lock_guard lock(m_lock);
        auto it = m_idle.find({ int(width), int(height) });
        if (it != m_idle.end()) {
            texture = std::move(it->second);
            m_idle.erase(it);
        }
    }
    if (!texture)
        texture = ZVKTexture::create(int(width), int(height));
    if (!texture)
        return kZVKReturnAllocationFailed;
    driver->runSynchronouslyOnVideoProcessingQueue(
        [&] { driver->writeTexture(*texture, image->baseAddress(), image->bytesPerRow()); });
    wrapper->m_texture = std::move(texture);
    wrapper->m_cache = weak_from_this();
    wrapper->m_recycle = true;
    *textureOut = wrapper;
    return kZVKReturnSuccess;
}

void ZVKMetalTextureCache::flush()
{
    std::lock_guard lock(m_lock);
    m_idle.clear();
}

std::size_t ZVKMetalTextureCache::idleTexturesCount()
{
    std::lock_guard lock(m_lock);
    return m_idle.size();
}

ZVKTextureRef ZVKMetalTextureGetTexture(const ZVKMetalTextureRef& texture)
{
    return texture ? texture->texture() : nullptr;
}

void ZVKMetalTextureCacheFlush(const ZVKMetalTextureCacheRef& cache, std::uint64_t)
{
    if (cache)
        cache->flush();
}

std::int32_t ZVKMetalTextureCacheCreate(ZVKMetalTextureCacheRef* cacheOut)
{
    if (!cacheOut)
        return kZVKReturnInvalidArgument;
    *cacheOut = ZVKMetalTextureCache::create();
    return *cacheOut ? kZVKReturnSuccess : kZVKReturnUnsupported;
}

std::int32_t ZVKMetalTextureCacheCreateTextureFromImage(const ZVKMetalTextureCacheRef& cache,
    platform::PixelBuffer* sourceImage, std::uint64_t pixelFormat, std::size_t width, std::size_t height,
    std::size_t planeIndex, ZVKMetalTextureRef* textureOut)
{
    if (!cache) {
        if (textureOut)
            *textureOut = nullptr;
        return kZVKReturnInvalidArgument;
    }
    return cache->createTextureFromImage(sourceImage, pixelFormat, width, height, planeIndex, textureOut);
}

/*
 * Turns two shader functions, a blending number and a multisampling flag into a linked GL program,
 * and keeps the result for the next caller. The shorter overloads fill in defaults and end in the
 * four-argument generateCachedState, which looks in the map, fills a descriptor on a miss and
 * passes it to generateStateWithDescription for the GL work. m_lock guards the map, the kept
 * functions and the default state, and is free while a program is being linked.
 */
#include "OrbiskCorvex/core/gpu/ZVKPipelineStateGenerator.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

#include <epoxy/gl.h>

ZVKRenderPipelineStateRef ZVKPipelineStateGenerator::defaultState()
{
    {
        // This lock has to end before the call below: generateCachedState takes m_lock itself, and
        // one thread cannot lock a std::mutex twice.
        std::lock_guard lock(m_lock);
        if (m_defaultState)
            return m_defaultState;
    }
    auto state = generateCachedState(nullptr, nullptr, m_defaultBlending, false);
    std::lock_guard lock(m_lock);
    // Another thread may have stored a default while the lock was free; the first one stored stays
    // and both callers get it.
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
        // The lock covers just the lookup. Building waits for the video-processing queue, and a
        // job there that needed m_lock would deadlock with this thread if it were still held.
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
    // Blending 1, the initial default, suits premultiplied colour: source 0.25 with alpha 0.5 over
    // 0.8 gives 0.25 + 0.8 * (1 - 0.5) = 0.65. A number above 3 has no row in the table and leaves
    // the descriptor's blending fields as they were.
    if (blending <= 3) {
        descriptor.blendingEnabled = true;
        descriptor.sourceFactor = factors[blending][0];
        descriptor.destinationFactor = factors[blending][1];
    }
    auto state = generateStateWithDescription(descriptor);
    std::lock_guard lock(m_lock);
    // Two threads can build the same key at once. emplace keeps the earlier entry, so the later
    // caller gets that one and its own state is dropped.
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
    // The call blocks until the job has run, so capturing locals by reference is valid; an early
    // return inside the job leaves result null.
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
    // A failed build is stored as a null state, so a null argument could match an entry and has to
    // be turned away first.
    if (!state)
        return false;
    std::lock_guard lock(m_lock);
    for (const auto& [key, info] : m_states)
        if (info->renderPipelineState == state && info->useMSAA)
            return true;
    return false;
}

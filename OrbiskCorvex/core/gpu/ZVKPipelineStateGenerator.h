#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

// One cache entry of the generator.
class ZVK_EXPORT ZVKRenderPipelineStateInfo {
public:
    ZVKRenderPipelineStateInfo(ZVKRenderPipelineStateRef state, bool useMSAA)
        : renderPipelineState(std::move(state))
        , useMSAA(useMSAA)
    {
    }
    ZVKRenderPipelineStateRef renderPipelineState;
    bool useMSAA;
};

// Builds and caches pipeline states. Keyed by the whole (vertex function, fragment function,
// blending, multisampling) tuple, so two combinations never share an entry.
class ZVK_EXPORT ZVKPipelineStateGenerator {
public:
    ZVKPipelineStateGenerator() = default;

    std::uint64_t defaultBlending() const { return m_defaultBlending; }
    void setDefaultBlending(std::uint64_t blending) { m_defaultBlending = blending; }

    ZVKRenderPipelineStateRef defaultState();
    ZVKRenderPipelineStateRef generateCachedState(const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment);
    ZVKRenderPipelineStateRef generateCachedState(
        const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment, bool useMSAA);
    ZVKRenderPipelineStateRef generateCachedState(
        const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment, std::uint64_t blending);
    ZVKRenderPipelineStateRef generateCachedState(
        const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment, std::uint64_t blending, bool useMSAA);
    // A new, uncached state; null when the program does not link.
    ZVKRenderPipelineStateRef generateStateWithDescription(const ZVKRenderPipelineDescriptor& descriptor);
    bool generatedStateIsUsesMSAA(const ZVKRenderPipelineStateRef& state);

private:
    using Key = std::tuple<const ZVKFunction*, const ZVKFunction*, std::uint64_t, bool>;
    std::mutex m_lock;
    std::uint64_t m_defaultBlending = 1;
    ZVKRenderPipelineStateRef m_defaultState;
    std::map<Key, std::shared_ptr<ZVKRenderPipelineStateInfo>> m_states;
    std::vector<ZVKFunctionRef> m_keptFunctions; // keep key addresses unique
};

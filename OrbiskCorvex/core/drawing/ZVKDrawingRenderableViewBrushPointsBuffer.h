#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"

#include <cstdint>

// A fixed-capacity list of brush points: positions (x, y, 0, 1 in canvas points) and sprite
// sizes (pixels). Written and read on the video-processing queue only.
class ZVK_EXPORT ZVKDrawingRenderableViewBrushPointsBuffer {
public:
    static constexpr std::size_t kVertexStride = 16;
    static constexpr std::size_t kWidthStride = 4;

    explicit ZVKDrawingRenderableViewBrushPointsBuffer(std::uint64_t capacity);
    void clear() { m_size = 0; }
    // False when full.
    bool appendPoint(float x, float y, float pointSize);

    const ZVKGpuBufferRef& vertices() const { return m_vertices; }
    const ZVKGpuBufferRef& width() const { return m_width; }
    std::uint64_t capacity() const { return m_capacity; }
    std::uint64_t size() const { return m_size; }
    void setSize(std::uint64_t size) { m_size = size < m_capacity ? size : m_capacity; }

private:
    ZVKGpuBufferRef m_vertices;
    ZVKGpuBufferRef m_width;
    std::uint64_t m_capacity;
    std::uint64_t m_size = 0;
};

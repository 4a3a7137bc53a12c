/*
 * Stores brush points in two parallel buffers, one for positions and one for sizes, with m_size as
 * the next free index in both.
 */
#include "OrbiskCorvex/core/drawing/ZVKDrawingRenderableViewBrushPointsBuffer.h"

ZVKDrawingRenderableViewBrushPointsBuffer::ZVKDrawingRenderableViewBrushPointsBuffer(std::uint64_t capacity)
    : m_vertices(std::make_shared<ZVKGpuBuffer>(capacity * kVertexStride))
    , m_width(std::make_shared<ZVKGpuBuffer>(capacity * kWidthStride))
    , m_capacity(capacity)
{
}

bool ZVKDrawingRenderableViewBrushPointsBuffer::appendPoint(float x, float y, float pointSize)
{
    if (m_size >= m_capacity)
        return false;
    // Four floats make one kVertexStride of 16 bytes: point 3 starts at float 12, byte 48.
    auto* vertex = static_cast<float*>(m_vertices->contents()) + m_size * 4;
    vertex[0] = x;
    vertex[1] = y;
    vertex[2] = 0;
    vertex[3] = 1;
    static_cast<float*>(m_width->contents())[m_size] = pointSize;
    ++m_size;
    return true;
}

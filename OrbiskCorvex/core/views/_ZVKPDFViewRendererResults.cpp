/*
 * Reads the rendered bitmap's size in pixels from the context's pixel buffer, giving 0 when there
 * is no context or no buffer.
 */
#include "OrbiskCorvex/core/views/_ZVKPDFViewRendererResults.h"

std::uint64_t _ZVKPDFViewRendererResults::bitmapContextWidth() const
{
    return m_rendererContext && m_rendererContext->pixelBuffer()
        ? std::uint64_t(m_rendererContext->pixelBuffer()->width())
        : 0;
}

std::uint64_t _ZVKPDFViewRendererResults::bitmapContextHeight() const
{
    return m_rendererContext && m_rendererContext->pixelBuffer()
        ? std::uint64_t(m_rendererContext->pixelBuffer()->height())
        : 0;
}

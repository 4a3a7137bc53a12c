/*
 * Swaps in the marker's own texture and blending, both obtained on first use and kept by the base
 * class.
 */
#include "OrbiskCorvex/core/drawing/ZVKMarkerDrawingInstrument.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

ZVKTextureRef ZVKMarkerDrawingInstrument::brushTexture()
{
    return loadedTexture(QStringLiteral(":/OrbiskCorvex/MarkerBrushTexture.png"));
}

ZVKRenderPipelineStateRef ZVKMarkerDrawingInstrument::brushRenderPipelineState()
{
    return brushStateWithBlending(0);
}

/*
 * Supplies the eraser's pipeline state, which the brush base class builds and keeps.
 */
#include "OrbiskCorvex/core/drawing/ZVKEraserDrawingInstrument.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

ZVKRenderPipelineStateRef ZVKEraserDrawingInstrument::brushRenderPipelineState()
{
    return brushStateWithBlending(3);
}

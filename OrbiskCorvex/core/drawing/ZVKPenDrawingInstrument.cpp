/*
 * Builds the pen's pipeline state through the base class, using the shared driver's default
 * blending.
 */
#include "OrbiskCorvex/core/drawing/ZVKPenDrawingInstrument.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

ZVKRenderPipelineStateRef ZVKPenDrawingInstrument::brushRenderPipelineState()
{
    return brushStateWithBlending(ZVKMetalDriver::sharedDriver()->pipelineStateGenerator()->defaultBlending());
}

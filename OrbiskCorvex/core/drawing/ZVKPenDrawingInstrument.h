#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKMetalBrushDrawingInstrument.h"

// The plain pen: the base brush texture with the pipeline generator's default blending.
class ZVK_EXPORT ZVKPenDrawingInstrument : public ZVKMetalBrushDrawingInstrument {
public:
    ZVKRenderPipelineStateRef brushRenderPipelineState() override;
};

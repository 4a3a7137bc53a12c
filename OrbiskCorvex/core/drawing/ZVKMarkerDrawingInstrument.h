#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKMetalBrushDrawingInstrument.h"

// A brush with the marker's chisel texture, drawn over the content by its alpha.
class ZVK_EXPORT ZVKMarkerDrawingInstrument : public ZVKMetalBrushDrawingInstrument {
public:
    ZVKTextureRef brushTexture() override;
    ZVKRenderPipelineStateRef brushRenderPipelineState() override;
};

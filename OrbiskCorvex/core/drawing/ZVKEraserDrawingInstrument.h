#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKMetalBrushDrawingInstrument.h"

// A brush that removes what is under it (the content is scaled by one minus the sprite's alpha);
// stylus force does not change its width.
class ZVK_EXPORT ZVKEraserDrawingInstrument : public ZVKMetalBrushDrawingInstrument {
public:
    ZVKRenderPipelineStateRef brushRenderPipelineState() override;
    bool considerStylusTouchForce() const override { return false; }
};

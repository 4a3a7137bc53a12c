#include "chromaKeyCommon.glsl"
layout(std140, binding = 3) uniform DegreenCoefficient { float degreenCoefficient; };

// The frame with the key colour made transparent and, with a coefficient, green spill cut.
void main()
{
    vec4 color = texture(texture0, texCoord);
    float keep = zvk_keep(color.rgb);
    if (degreenCoefficient > 0.0) {
        float limit = max(color.r, color.b) + degreenCoefficient;
        color.g = min(color.g, limit);
    }
    zvk_out(color * (keep * opacity));
}

#include "sobelCommon.glsl"

void main()
{
    float edge = clamp(zvk_sobel(), 0.0, 1.0);
    zvk_out(vec4(vec3(edge), 1.0));
}

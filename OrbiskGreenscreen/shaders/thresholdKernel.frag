// Each channel becomes 1 at or above the threshold and 0 below it.
layout(std430, binding = 0) readonly buffer Threshold { float threshold; };

void main()
{
    zvk_out(step(vec4(threshold), texture(texture0, texCoord)));
}

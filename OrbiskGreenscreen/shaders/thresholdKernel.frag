// Each channel becomes 1 at or above the threshold and 0 below it.
layout(std140, binding = 0) uniform Threshold { float threshold; };

void main()
{
    zvk_out(step(vec4(threshold), texture(texture0, texCoord)));
}

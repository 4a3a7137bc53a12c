// The level count is an unsigned 64-bit value; its low word is plenty.
layout(std140, binding = 0) uniform ColorLevels { uvec2 colorLevels; };

void main()
{
    vec4 color = texture(texture0, texCoord);
    float levels = max(float(colorLevels.x), 1.0);
    zvk_out(floor(color * levels + 0.5) / levels);
}

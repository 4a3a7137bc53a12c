// Each group of four floats gives one output component as weights of (r, g, b, a).
layout(std140, binding = 0) uniform ColorMatrix { mat4 colorMatrix; };

void main()
{
    vec4 color = texture(texture0, texCoord);
    zvk_out(clamp(color * colorMatrix, 0.0, 1.0));
}

// Each group of four floats gives one output component as weights of (r, g, b, a).
layout(std430, binding = 0) readonly buffer ColorMatrix { mat4 colorMatrix; };

void main()
{
    vec4 color = texture(texture0, texCoord);
    zvk_out(clamp(color * colorMatrix, 0.0, 1.0));
}

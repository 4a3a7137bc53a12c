layout(std140, binding = 0) uniform Contrast { float contrast; };

void main()
{
    vec4 color = texture(texture0, texCoord);
    zvk_out(vec4(clamp((color.rgb - 0.5 * color.a) * contrast + 0.5 * color.a, 0.0, color.a), color.a));
}

layout(std140, binding = 0) uniform Brightness { float brightness; };

void main()
{
    vec4 color = texture(texture0, texCoord);
    zvk_out(vec4(clamp(color.rgb * (1.0 + brightness), 0.0, color.a), color.a));
}

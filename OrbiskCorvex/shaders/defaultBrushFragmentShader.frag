layout(std140, binding = 0) uniform BrushColor { vec4 brushColor; };

// The brush texture's alpha shapes each point, in the brush colour (premultiplied).
void main()
{
    float shape = texture(texture0, gl_PointCoord).a * opacity;
    zvk_out(vec4(brushColor.rgb * brushColor.a, brushColor.a) * shape);
}

// Alpha-layer frames: colour in the upper half, opacity as grey in the lower half.
void main()
{
    vec4 color = texture(texture0, vec2(texCoord.x, texCoord.y * 0.5));
    float alpha = texture(texture0, vec2(texCoord.x, 0.5 + texCoord.y * 0.5)).r;
    zvk_out(vec4(color.rgb * alpha, alpha) * opacity);
}

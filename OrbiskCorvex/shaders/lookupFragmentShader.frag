// Texture 1 is a 512 x 512 lookup image of 8 x 8 tiles of 64 x 64 (blue picks the tile).
void main()
{
    vec4 color = texture(texture0, texCoord);
    float blue = color.b * 63.0;
    vec2 quad1 = vec2(floor(mod(floor(blue), 8.0)), floor(floor(blue) / 8.0));
    vec2 quad2 = vec2(floor(mod(ceil(blue), 8.0)), floor(ceil(blue) / 8.0));
    vec2 inTile = 0.5 / 512.0 + (63.0 / 512.0) * clamp(color.rg, 0.0, 1.0);
    vec4 color1 = texture(texture1, quad1 * 0.125 + inTile);
    vec4 color2 = texture(texture1, quad2 * 0.125 + inTile);
    zvk_out(vec4(mix(color1, color2, fract(blue)).rgb, color.a));
}

// Texture 1 is a mask: a grey picture or a premultiplied alpha mask; either way the smaller of
// its alpha and luminance keeps the frame. The pass's clear colour shows where it does not.
void main()
{
    vec4 mask = texture(texture1, texCoord);
    float keep = min(mask.a, dot(mask.rgb, kLuminanceWeights));
    zvk_out(texture(texture0, texCoord) * (keep * opacity));
}

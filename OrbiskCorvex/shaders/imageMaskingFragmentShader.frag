// The frame kept by the mask in texture 1 (as in alpha masking), over the background image in
// texture 2.
layout(binding = 2) uniform sampler2D texture2;

void main()
{
    vec4 mask = texture(texture1, texCoord);
    float keep = min(mask.a, dot(mask.rgb, kLuminanceWeights));
    vec4 frame = texture(texture0, texCoord) * keep;
    vec4 background = texture(texture2, texCoord);
    zvk_out((frame + background * (1.0 - frame.a)) * opacity);
}

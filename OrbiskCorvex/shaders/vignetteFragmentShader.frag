layout(std430, binding = 0) readonly buffer VignetteColor { vec4 vignetteColor; };
layout(std430, binding = 1) readonly buffer VignetteCenter { vec2 vignetteCenter; };
layout(std430, binding = 2) readonly buffer VignetteStart { float vignetteStart; };
layout(std430, binding = 3) readonly buffer VignetteEnd { float vignetteEnd; };

void main()
{
    vec4 color = texture(texture0, texCoord);
    float amount = smoothstep(vignetteStart, vignetteEnd, distance(texCoord, vignetteCenter));
    zvk_out(vec4(mix(color.rgb, vignetteColor.rgb, amount), color.a));
}

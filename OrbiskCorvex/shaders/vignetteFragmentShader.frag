layout(std140, binding = 0) uniform VignetteColor { vec4 vignetteColor; };
layout(std140, binding = 1) uniform VignetteCenter { vec2 vignetteCenter; };
layout(std140, binding = 2) uniform VignetteStart { float vignetteStart; };
layout(std140, binding = 3) uniform VignetteEnd { float vignetteEnd; };

void main()
{
    vec4 color = texture(texture0, texCoord);
    float amount = smoothstep(vignetteStart, vignetteEnd, distance(texCoord, vignetteCenter));
    zvk_out(vec4(mix(color.rgb, vignetteColor.rgb, amount), color.a));
}

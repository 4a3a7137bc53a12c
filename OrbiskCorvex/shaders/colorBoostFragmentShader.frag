layout(std140, binding = 0) uniform Saturation { float saturation; };

void main()
{
    vec4 color = texture(texture0, texCoord);
    vec3 grey = vec3(dot(color.rgb, kLuminanceWeights));
    zvk_out(vec4(clamp(mix(grey, color.rgb, saturation), 0.0, color.a), color.a));
}

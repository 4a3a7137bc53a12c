void main()
{
    vec4 color = texture(texture0, texCoord);
    zvk_out(vec4(vec3(dot(color.rgb, kLuminanceWeights)), color.a));
}

// Texture 1 is a grey mask image: its luminance keeps the frame.
void main()
{
    float mask = dot(texture(texture1, texCoord).rgb, kLuminanceWeights);
    zvk_out(texture(texture0, texCoord) * (mask * opacity));
}

layout(std140, binding = 0) uniform FractionalWidth { float fractionalWidthOfAPixel; };
layout(std140, binding = 1) uniform AspectRatio { float aspectRatio; };

void main()
{
    vec2 divisor = vec2(fractionalWidthOfAPixel, fractionalWidthOfAPixel / aspectRatio);
    vec2 samplePosition = texCoord - mod(texCoord, divisor) + 0.5 * divisor;
    zvk_out(texture(texture0, samplePosition));
}

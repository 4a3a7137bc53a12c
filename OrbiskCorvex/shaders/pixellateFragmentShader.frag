layout(std430, binding = 0) readonly buffer FractionalWidth { float fractionalWidthOfAPixel; };
layout(std430, binding = 1) readonly buffer AspectRatio { float aspectRatio; };

void main()
{
    vec2 divisor = vec2(fractionalWidthOfAPixel, fractionalWidthOfAPixel / aspectRatio);
    vec2 samplePosition = texCoord - mod(texCoord, divisor) + 0.5 * divisor;
    zvk_out(texture(texture0, samplePosition));
}

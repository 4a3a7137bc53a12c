layout(std140, binding = 0) uniform FractionalWidth { float fractionalWidthOfAPixel; };
layout(std140, binding = 1) uniform AspectRatio { float aspectRatio; };
layout(std140, binding = 2) uniform DotScaling { float dotScaling; };

void main()
{
    vec2 divisor = vec2(fractionalWidthOfAPixel, fractionalWidthOfAPixel / aspectRatio);
    vec2 samplePosition = texCoord - mod(texCoord, divisor) + 0.5 * divisor;
    vec2 adjustedSample = vec2(samplePosition.x, samplePosition.y * aspectRatio);
    vec2 adjustedPosition = vec2(texCoord.x, texCoord.y * aspectRatio);
    float distanceFromCentre = distance(adjustedSample, adjustedPosition);
    float inside = step(distanceFromCentre, 0.5 * fractionalWidthOfAPixel * dotScaling);
    vec4 color = texture(texture0, samplePosition);
    zvk_out(vec4(color.rgb * inside, color.a));
}

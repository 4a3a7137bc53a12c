layout(std430, binding = 0) readonly buffer Coefficients { vec2 coefficients[]; };
layout(std140, binding = 1) uniform CoefficientsCount { int coefficientsCount; };

// Disk-sampling blur weighted by the mask in texture 1: unmasked texels stay sharp.
void main()
{
    vec4 sharp = texture(texture0, texCoord);
    float mask = texture(texture1, texCoord).r;
    vec4 sum = sharp;
    for (int i = 0; i < coefficientsCount; ++i)
        sum += texture(texture0, texCoord + coefficients[i]);
    vec4 blurred = sum / float(coefficientsCount + 1);
    zvk_out(mix(sharp, blurred, mask) * opacity);
}

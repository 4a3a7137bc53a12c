// FXAA over a mask: the colour is smoothed along the edge through each pixel, its alpha kept.
layout(std140, binding = 0) uniform Texel { vec2 texelSize; };

const vec3 kLuma = vec3(0.299, 0.587, 0.114);
const float kReduceMul = 1.0 / 8.0;
const float kReduceMin = 1.0 / 128.0;
const float kSpanMax = 8.0;

vec4 sampleAt(vec2 offsetInPixels)
{
    return texture(texture0, texCoord + offsetInPixels * texelSize);
}

void main()
{
    float lumaNW = dot(sampleAt(vec2(-1.0, -1.0)).rgb, kLuma);
    float lumaNE = dot(sampleAt(vec2(1.0, -1.0)).rgb, kLuma);
    float lumaSW = dot(sampleAt(vec2(-1.0, 1.0)).rgb, kLuma);
    float lumaSE = dot(sampleAt(vec2(1.0, 1.0)).rgb, kLuma);
    vec4 middle = sampleAt(vec2(0.0));
    float lumaM = dot(middle.rgb, kLuma);
    float lumaMin = min(lumaM, min(min(lumaNW, lumaNE), min(lumaSW, lumaSE)));
    float lumaMax = max(lumaM, max(max(lumaNW, lumaNE), max(lumaSW, lumaSE)));
    // Inside a flat region every later sample lands on this pixel: it stays as it is.
    if (lumaMax == lumaMin) {
        zvk_out(middle);
        return;
    }

    vec2 dir = vec2(-((lumaNW + lumaNE) - (lumaSW + lumaSE)), (lumaNW + lumaSW) - (lumaNE + lumaSE));
    float dirReduce = max((lumaNW + lumaNE + lumaSW + lumaSE) * (0.25 * kReduceMul), kReduceMin);
    float rcpDirMin = 1.0 / (min(abs(dir.x), abs(dir.y)) + dirReduce);
    dir = clamp(dir * rcpDirMin, vec2(-kSpanMax), vec2(kSpanMax));

    vec3 rgbA = 0.5 * (sampleAt(dir * (1.0 / 3.0 - 0.5)).rgb + sampleAt(dir * (2.0 / 3.0 - 0.5)).rgb);
    vec3 rgbB = rgbA * 0.5 + 0.25 * (sampleAt(dir * -0.5).rgb + sampleAt(dir * 0.5).rgb);
    float lumaB = dot(rgbB, kLuma);
    zvk_out(vec4((lumaB < lumaMin || lumaB > lumaMax) ? rgbA : rgbB, middle.a));
}

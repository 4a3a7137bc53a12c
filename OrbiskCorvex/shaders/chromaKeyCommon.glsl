layout(std140, binding = 0) uniform ColorToReplace { vec4 colorToReplace; };
layout(std140, binding = 1) uniform ThresholdSensitivity { float thresholdSensitivity; };
layout(std140, binding = 2) uniform Smoothing { float smoothing; };

// 0 where the colour is the key colour, 1 where it is far enough from it (distance in CbCr).
float zvk_keep(vec3 color)
{
    float maskY = 0.2989 * colorToReplace.r + 0.5866 * colorToReplace.g + 0.1145 * colorToReplace.b;
    float maskCr = 0.7132 * (colorToReplace.r - maskY);
    float maskCb = 0.5647 * (colorToReplace.b - maskY);
    float y = 0.2989 * color.r + 0.5866 * color.g + 0.1145 * color.b;
    float cr = 0.7132 * (color.r - y);
    float cb = 0.5647 * (color.b - y);
    float distanceToKey = distance(vec2(cr, cb), vec2(maskCr, maskCb));
    if (smoothing <= 0.0)
        return distanceToKey < thresholdSensitivity ? 0.0 : 1.0;
    return smoothstep(thresholdSensitivity, thresholdSensitivity + smoothing, distanceToKey);
}

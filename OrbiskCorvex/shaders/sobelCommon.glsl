in vec2 leftTexCoord;
in vec2 rightTexCoord;
in vec2 topTexCoord;
in vec2 topLeftTexCoord;
in vec2 topRightTexCoord;
in vec2 bottomTexCoord;
in vec2 bottomLeftTexCoord;
in vec2 bottomRightTexCoord;

float zvk_luminance(vec2 coordinate)
{
    return dot(texture(texture0, coordinate).rgb, kLuminanceWeights);
}

// Sobel gradient magnitude of the luminance.
float zvk_sobel()
{
    float bottomLeft = zvk_luminance(bottomLeftTexCoord);
    float topRight = zvk_luminance(topRightTexCoord);
    float topLeft = zvk_luminance(topLeftTexCoord);
    float bottomRight = zvk_luminance(bottomRightTexCoord);
    float left = zvk_luminance(leftTexCoord);
    float right = zvk_luminance(rightTexCoord);
    float bottom = zvk_luminance(bottomTexCoord);
    float top = zvk_luminance(topTexCoord);
    float h = -topLeft - 2.0 * top - topRight + bottomLeft + 2.0 * bottom + bottomRight;
    float v = -bottomLeft - 2.0 * left - topLeft + bottomRight + 2.0 * right + topRight;
    return length(vec2(h, v));
}

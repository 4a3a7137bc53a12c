// The eight neighbours of each texel for 3x3 kernels.
layout(location = 4) uniform float texelWidth;
layout(location = 5) uniform float texelHeight;
out vec2 leftTexCoord;
out vec2 rightTexCoord;
out vec2 topTexCoord;
out vec2 topLeftTexCoord;
out vec2 topRightTexCoord;
out vec2 bottomTexCoord;
out vec2 bottomLeftTexCoord;
out vec2 bottomRightTexCoord;

void main()
{
    zvk_position(projectionMatrix * vertexPosition);
    vec2 width = vec2(texelWidth, 0.0);
    vec2 height = vec2(0.0, texelHeight);
    vec2 diagonal = vec2(texelWidth, texelHeight);
    vec2 antiDiagonal = vec2(texelWidth, -texelHeight);
    texCoord = vertexTexCoord;
    leftTexCoord = vertexTexCoord - width;
    rightTexCoord = vertexTexCoord + width;
    topTexCoord = vertexTexCoord - height;
    topLeftTexCoord = vertexTexCoord - diagonal;
    topRightTexCoord = vertexTexCoord + antiDiagonal;
    bottomTexCoord = vertexTexCoord + height;
    bottomLeftTexCoord = vertexTexCoord - antiDiagonal;
    bottomRightTexCoord = vertexTexCoord + diagonal;
    opacity = 1.0;
}

layout(location = 4) uniform mat4 positionTranslation;

void main()
{
    zvk_position(projectionMatrix * positionTranslation * vertexPosition);
    texCoord = vertexTexCoord;
    opacity = 1.0;
}

void main()
{
    zvk_position(projectionMatrix * vertexPosition);
    texCoord = vertexTexCoord;
    opacity = vertexOpacity;
}

layout(location = 5) uniform mat4 perspectiveTransform;

void main()
{
    zvk_position(projectionMatrix * perspectiveTransform * vertexPosition);
    texCoord = vertexTexCoord;
    opacity = vertexOpacity;
}

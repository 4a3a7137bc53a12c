// The sprite in the view's own coordinates: warped by the view's perspective (uniform 5), then
// moved to the view's place (uniform 4).
layout(location = 4) uniform mat4 positionTranslation;
layout(location = 5) uniform mat4 perspectiveTransform;

void main()
{
    zvk_position(projectionMatrix * positionTranslation * perspectiveTransform * vertexPosition);
    texCoord = vertexTexCoord;
    opacity = vertexOpacity;
}

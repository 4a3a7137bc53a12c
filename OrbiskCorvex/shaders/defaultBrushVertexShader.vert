// Point sprites: attribute 2 carries the point size in x.
void main()
{
    zvk_position(projectionMatrix * vertexPosition);
    gl_PointSize = vertexTexCoord.x;
    texCoord = vec2(0.0);
    opacity = vertexOpacity;
}

#version 450 core
// Shared by every vertex function: the projection is uniform 0, the sprite streams are
// attributes 1 (position), 2 (texture coordinate) and 3 (opacity).
layout(location = 0) uniform mat4 projectionMatrix;
layout(location = 1) in vec4 vertexPosition;
layout(location = 2) in vec2 vertexTexCoord;
layout(location = 3) in float vertexOpacity;
out vec2 texCoord;
out float opacity;

// Frames keep their first row at the top; GL's first row is at -1, so y is mirrored.
void zvk_position(vec4 p)
{
    gl_Position = vec4(p.x, -p.y, p.z, p.w);
}

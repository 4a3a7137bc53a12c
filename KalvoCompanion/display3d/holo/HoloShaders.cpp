/*
 * Keeps the GLSL stages as text keyed by function name and turns a vertex and fragment pair into a
 * linked program. buildHoloProgram compiles the two stages through compile, which gets its text
 * from holoShaderSource, a lookup in the table that library builds. Uniform locations and texture
 * units are fixed in the text, so calling code has to set them by the same numbers. In the scene
 * stages unit 0 is depth, 1 the mask, 2 the crop and 3 the blur, while fragment_holo uses units 0
 * to 7 for its views, so textures must be rebound between the two passes.
 */
#include "HoloShaders.h"

#include <map>
#include <stdexcept>

#include <epoxy/gl.h>

namespace kalvo {

namespace {

// The grid vertex of makeMeshGrid, rebuilt from gl_VertexID (no vertex buffer): n cells per
// side, so the last row and column reach one step past +1 with clamped texture coordinates.
constexpr const char* gridVertex = R"(
layout(location = 0) uniform int verticesPerSide;
layout(location = 1) uniform mat4 viewMatrix;
layout(location = 2) uniform mat4 projectionMatrix;
layout(location = 3) uniform mat4 modelMatrix;
layout(location = 4) uniform float depthScale;
layout(binding = 0) uniform sampler2D depthTexture;
out vec2 texCoord;

void gridVertex(out vec2 xy, out vec2 uv)
{
    int n = verticesPerSide;
    int cell = gl_VertexID / 6;
    int corner = gl_VertexID % 6;
    int i = cell / n;
    int j = cell % n;
    float step = 2.0 / float(n - 1);
    float t = 1.0 / float(n - 1);
    float xa = step * float(j) - 1.0;
    float ya = step * float(i) - 1.0;
    float ua = t * float(j);
    float ub = min(ua + t, 1.0);
    float va = 1.0 - t * float(i);
    float vb = va - t > 0.0 ? va - t : 0.0;
    bool right = corner == 1 || corner == 3 || corner == 5;
    bool top = corner == 2 || corner == 4 || corner == 5;
    xy = vec2(right ? xa + step : xa, top ? ya + step : ya);
    uv = vec2(right ? ub : ua, top ? vb : va);
}

vec4 displaced(vec2 xy, vec2 uv)
{
    float depth = texture(depthTexture, uv).r;
    vec4 world = modelMatrix * vec4(xy, depth * depthScale, 1.0);
    return projectionMatrix * viewMatrix * world;
}
)";

// The grid stages need 6 * n * n vertices and n of at least 2, since the step divides by n - 1.
// With n = 3 the step is 1.0 in position and 0.5 in texture: gl_VertexID 7 is cell 1, corner 1, so
// i = 0, j = 1, and the right edge gives xy (1, -1) and uv (1, 1). In the last column xa is
// already 1, so the right corner lands at x = 2 while u stays clamped at 1.
const std::map<std::string, std::string>& library()
{
    // GLSL wants #version ahead of other code, so the shared grid text carries none and the
    // entries using it put the directive in front. Stages that are linked together must agree on
    // their interface: bgThreshold has location 5 in both depth-masking stages, so one uniform
    // call sets the threshold for both. In fragment_holo viewCount must be 1 to 8: it is the
    // divisor of the modulo, and an index past 7 falls to view7. With 8 views, column 13 shows
    // view 5.
    static const std::map<std::string, std::string> sources {
        { "vertex_displacement", std::string("#version 450 core\n") + gridVertex + R"(
layout(binding = 1) uniform sampler2D maskTexture;
out float personMask;
void main()
{
    vec2 xy, uv;
    gridVertex(xy, uv);
    texCoord = uv;
    personMask = texture(maskTexture, uv).r;
    gl_Position = displaced(xy, uv);
}
)" },
        { "vertex_displacement_depth_masking", std::string("#version 450 core\n") + gridVertex + R"(
layout(location = 5) uniform float bgThreshold;
out float personMask;
void main()
{
    vec2 xy, uv;
    gridVertex(xy, uv);
    texCoord = uv;
    personMask = texture(depthTexture, uv).r > bgThreshold ? 1.0 : 0.0;
    gl_Position = displaced(xy, uv);
}
)" },
        // The person where the mask says so, the blurred frame elsewhere.
        { "fragment_mask_segmentation", R"(#version 450 core
layout(binding = 2) uniform sampler2D croppedTexture;
layout(binding = 1) uniform sampler2D maskTexture;
layout(binding = 3) uniform sampler2D blurredTexture;
in vec2 texCoord;
in float personMask;
out vec4 color;
void main()
{
    bool person = texture(maskTexture, texCoord).r > 0.5;
    color = vec4((person ? texture(croppedTexture, texCoord) : texture(blurredTexture, texCoord)).rgb, 1.0);
}
)" },
        { "fragment_depth_segmentation", R"(#version 450 core
layout(location = 5) uniform float bgThreshold;
layout(binding = 2) uniform sampler2D croppedTexture;
layout(binding = 0) uniform sampler2D depthTexture;
layout(binding = 3) uniform sampler2D blurredTexture;
in vec2 texCoord;
in float personMask;
out vec4 color;
void main()
{
    bool person = texture(depthTexture, texCoord).r > bgThreshold;
    color = vec4((person ? texture(croppedTexture, texCoord) : texture(blurredTexture, texCoord)).rgb, 1.0);
}
)" },
        // The point-sprite variant: the crop flat as a background quad, the person as points.
        { "vertex_background", R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 vertexTexCoord;
layout(location = 1) uniform mat4 viewMatrix;
layout(location = 2) uniform mat4 projectionMatrix;
layout(location = 3) uniform mat4 modelMatrix;
out vec2 texCoord;
void main()
{
    texCoord = vertexTexCoord;
    gl_Position = projectionMatrix * viewMatrix * modelMatrix * vec4(position, 1.0);
}
)" },
        { "fragment_background", R"(#version 450 core
layout(binding = 2) uniform sampler2D croppedTexture;
in vec2 texCoord;
out vec4 color;
void main()
{
    color = vec4(texture(croppedTexture, texCoord).rgb, 1.0);
}
)" },
        { "vertex_point_displacement", R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 vertexTexCoord;
layout(location = 2) in float pointSize;
layout(location = 1) uniform mat4 viewMatrix;
layout(location = 2) uniform mat4 projectionMatrix;
layout(location = 3) uniform mat4 modelMatrix;
layout(location = 4) uniform float depthScale;
layout(binding = 0) uniform sampler2D depthTexture;
layout(binding = 1) uniform sampler2D maskTexture;
out vec2 texCoord;
out float personMask;
void main()
{
    texCoord = vertexTexCoord;
    personMask = texture(maskTexture, vertexTexCoord).r;
    float depth = texture(depthTexture, vertexTexCoord).r;
    gl_Position = projectionMatrix * viewMatrix * modelMatrix * vec4(position.xy, depth * depthScale, 1.0);
    gl_PointSize = pointSize;
}
)" },
        { "fragment_point_segmentation", R"(#version 450 core
layout(binding = 2) uniform sampler2D croppedTexture;
in vec2 texCoord;
in float personMask;
out vec4 color;
void main()
{
    if (personMask <= 0.5)
        discard;
    color = vec4(texture(croppedTexture, texCoord).rgb, 1.0);
}
)" },
        { "vertex_passthrough", R"(#version 450 core
layout(location = 0) uniform float viewWidthRatio;
void main()
{
    vec2 corners[4] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));
    gl_Position = vec4(corners[gl_VertexID], 0.0, 1.0);
}
)" },
        // Column interleave until the display's optics are known: output column x shows view
        // x mod n at the same pixel.
        { "fragment_holo", R"(#version 450 core
layout(location = 1) uniform int drawableHeight;
layout(location = 2) uniform float debugOutput;
layout(location = 3) uniform uint debugCameraIdx;
layout(location = 4) uniform float debugRedView;
layout(location = 5) uniform ivec2 debugScreenOffset;
layout(location = 6) uniform int viewCount;
layout(binding = 0) uniform sampler2D view0;
layout(binding = 1) uniform sampler2D view1;
layout(binding = 2) uniform sampler2D view2;
layout(binding = 3) uniform sampler2D view3;
layout(binding = 4) uniform sampler2D view4;
layout(binding = 5) uniform sampler2D view5;
layout(binding = 6) uniform sampler2D view6;
layout(binding = 7) uniform sampler2D view7;
out vec4 color;
vec4 fetchView(int index, ivec2 p)
{
    switch (index) {
    case 0: return texelFetch(view0, p, 0);
    case 1: return texelFetch(view1, p, 0);
    case 2: return texelFetch(view2, p, 0);
    case 3: return texelFetch(view3, p, 0);
    case 4: return texelFetch(view4, p, 0);
    case 5: return texelFetch(view5, p, 0);
    case 6: return texelFetch(view6, p, 0);
    default: return texelFetch(view7, p, 0);
    }
}
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) + debugScreenOffset;
    int index = debugOutput > 0.5 ? int(debugCameraIdx) % viewCount : p.x % viewCount;
    vec4 c = fetchView(index, p);
    if (debugRedView > 0.5 && index == int(debugCameraIdx))
        c = vec4(1.0, 0.0, 0.0, 1.0);
    color = vec4(c.rgb, 1.0);
}
)" },
    };
    // The map is a function-local static, built on the first call and alive until the program
    // exits, so the reference and iterators into it stay valid between calls.
    return sources;
}

// Needs a current GL context. The returned shader belongs to the caller, which has to delete it;
// when this throws, no shader object is left behind.
unsigned compile(GLenum type, const std::string& name)
{
    const auto source = holoShaderSource(name);
    // The name is checked before glCreateShader, so a misspelt one throws with nothing to release.
    if (!source)
        throw std::runtime_error("No shader function named " + name);
    const GLuint shader = glCreateShader(type);
    // The pointer refers to the string held in source, which must outlive the glShaderSource call.
    // GL copies the text there, and the null length array tells it that the string is
    // zero-terminated.
    const char* text = source->c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // Zero-filled, so the message still ends properly if the driver writes no log. A log
        // longer than 2047 characters is cut short.
        char log[2048] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        // The log belongs to the shader object, so it has to be read before this delete.
        glDeleteShader(shader);
        throw std::runtime_error("Shader " + name + " does not compile: " + log);
    }
    return shader;
}

} // namespace

// The match is exact and case-sensitive. The result is a copy, and an unknown name gives nullopt,
// which compile turns into an exception.
std::optional<std::string> holoShaderSource(const std::string& function)
{
    const auto found = library().find(function);
    if (found == library().end())
        return std::nullopt;
    return found->second;
}

// The caller owns the returned program and must delete it while a context that holds it is
// current. On each failing path the GL objects made so far are deleted before the exception
// leaves.
unsigned buildHoloProgram(const std::string& vertexFunction, const std::string& fragmentFunction)
{
    const GLuint vertex = compile(GL_VERTEX_SHADER, vertexFunction);
    GLuint fragment = 0;
    // The vertex shader already exists here, so if the fragment stage throws it has to be deleted
    // before the exception is passed on.
    try {
        fragment = compile(GL_FRAGMENT_SHADER, fragmentFunction);
    } catch (...) {
        glDeleteShader(vertex);
        throw;
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    // Deleting an attached shader only marks it: GL keeps it until the program goes. Doing this
    // before the link check means that both outcomes are left with just the program to manage.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    // Stages that compile alone can still disagree here. Pairing vertex_background with
    // fragment_point_segmentation fails at this point, because the fragment stage reads a
    // personMask that the vertex stage does not write.
    if (!ok) {
        char log[2048] = {};
        glGetProgramInfoLog(program, sizeof log, nullptr, log);
        glDeleteProgram(program);
        throw std::runtime_error("Program " + vertexFunction + " + " + fragmentFunction + " does not link: " + log);
    }
    return program;
}

} // namespace kalvo

#version 450 core
// Shared by every fragment function: textures at units 0 and 1 (sampled as RGBA), parameters
// in uniform blocks (std140) bound at their buffer index, arrays of any length in shader storage
// blocks. Targets hold BGRA bytes, so the colour is written swizzled.
in vec2 texCoord;
in float opacity;
layout(binding = 0) uniform sampler2D texture0;
layout(binding = 1) uniform sampler2D texture1;
layout(location = 0) out vec4 zvkFragColor;

void zvk_out(vec4 rgba)
{
    zvkFragColor = rgba.bgra;
}

const vec3 kLuminanceWeights = vec3(0.2125, 0.7154, 0.0721);

#pragma once

#include <optional>
#include <string>

namespace kalvo {

// The holographic shader library: GLSL 4.50 sources by function name ("vertex_displacement",
// "fragment_mask_segmentation", "vertex_displacement_depth_masking",
// "fragment_depth_segmentation", "vertex_passthrough", "fragment_holo"; for the point-sprite
// scene "vertex_background", "fragment_background", "vertex_point_displacement",
// "fragment_point_segmentation").
std::optional<std::string> holoShaderSource(const std::string& function);

// Compiles and links a vertex and a fragment function into a program on the current context.
// Throws std::runtime_error with the compiler's log.
unsigned buildHoloProgram(const std::string& vertexFunction, const std::string& fragmentFunction);

} // namespace kalvo

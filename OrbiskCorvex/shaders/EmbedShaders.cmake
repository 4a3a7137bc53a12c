# Writes a C++ source holding every shader function of this folder (one file per function,
# named after it: <name>.vert or <name>.frag) with its prelude and includes inlined.
# Run as: cmake -DSHADER_DIR=<dir> -DOUTPUT=<file.cpp> -P EmbedShaders.cmake
# Another library's shaders take the engine's preludes with -DPRELUDE_DIR=<this folder> and name
# their list with -DFUNCTION=<name>.
function(zvk_inline_includes text dir out)
  set(result "")
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#include \"([^\"]+)\"")
      if(EXISTS "${dir}/${CMAKE_MATCH_1}")
        file(READ "${dir}/${CMAKE_MATCH_1}" included)
      else()
        file(READ "${PRELUDE_DIR}/${CMAKE_MATCH_1}" included)
      endif()
      string(APPEND result "${included}")
    else()
      string(APPEND result "${line}\n")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED PRELUDE_DIR)
  set(PRELUDE_DIR "${SHADER_DIR}")
endif()
if(NOT DEFINED FUNCTION)
  set(FUNCTION ZVKEmbeddedShaders)
endif()
get_filename_component(origin "${SHADER_DIR}" NAME)
get_filename_component(origin_parent "${SHADER_DIR}" DIRECTORY)
get_filename_component(origin_parent "${origin_parent}" NAME)
file(READ "${PRELUDE_DIR}/vertexPrelude.glsl" vertex_prelude)
file(READ "${PRELUDE_DIR}/fragmentPrelude.glsl" fragment_prelude)
file(GLOB shader_files "${SHADER_DIR}/*.vert" "${SHADER_DIR}/*.frag")
list(SORT shader_files)
set(body "")
foreach(path IN LISTS shader_files)
  get_filename_component(name "${path}" NAME_WE)
  get_filename_component(ext "${path}" EXT)
  file(READ "${path}" text)
  zvk_inline_includes("${text}" "${SHADER_DIR}" text)
  if(ext STREQUAL ".vert")
    set(source "${vertex_prelude}${text}")
    set(vertex true)
  else()
    set(source "${fragment_prelude}${text}")
    set(vertex false)
  endif()
  string(APPEND body "        { \"${name}\", ${vertex}, R\"zvkshader(${source})zvkshader\" },\n")
endforeach()
set(content "// Generated from ${origin_parent}/${origin}; edit the shader files instead.
#include \"OrbiskCorvex/core/gpu/ZVKMetalDriver.h\"

const std::vector<ZVKEmbeddedShader>& ${FUNCTION}()
{
    static const std::vector<ZVKEmbeddedShader> shaders {
${body}    };
    return shaders;
}
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()

#pragma once

namespace kalvo {

// The OpenGL context Qt's web engine shares its pages' textures through, made when the first
// web engine is about to load in this process rather than with the application object: a start
// that shows no web page never brings up OpenGL. True when the context is there. Main thread.
bool prepareOpenGLForWebEngine();

} // namespace kalvo

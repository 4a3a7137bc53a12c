/*
 * Draws one full composition of several view textures into an offscreen RGBA texture and reads it
 * back as an image. The constructor builds the program and target, render() fills the target, and
 * readOutput() or outputImage() fetches what the last render() left there. GL work goes through
 * the shared context's run(), which waits, so the lambdas can capture locals and members by
 * reference.
 */
#include "HoloOutputRenderer.h"

#include "HoloShaders.h"

#include <epoxy/gl.h>
#include <opencv2/core.hpp>

namespace kalvo {

HoloOutputRenderer::HoloOutputRenderer(std::shared_ptr<GlContext> context, int width, int height)
    : viewPortSize(width, height)
    , m_context(std::move(context))
{
    std::exception_ptr error;
    m_context->run([&] {
        // The exception is carried out of the GL job and rethrown on the calling thread. The
        // program is built first, so when it fails none of the other GL objects exists yet.
        try {
            m_pipelineState = buildHoloProgram("vertex_passthrough", "fragment_holo");
        } catch (...) {
            error = std::current_exception();
            return;
        }
        glCreateVertexArrays(1, &m_vertexArray);
        glCreateTextures(GL_TEXTURE_2D, 1, &m_target);
        glTextureStorage2D(m_target, 1, GL_RGBA8, width, height);
        glCreateFramebuffers(1, &m_framebuffer);
        glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_target, 0);
    });
    if (error)
        std::rethrow_exception(error);
}

HoloOutputRenderer::~HoloOutputRenderer()
{
    m_context->run([this] {
        if (m_pipelineState)
            glDeleteProgram(m_pipelineState);
        if (m_vertexArray)
            glDeleteVertexArrays(1, &m_vertexArray);
        if (m_framebuffer)
            glDeleteFramebuffers(1, &m_framebuffer);
        if (m_target)
            glDeleteTextures(1, &m_target);
    });
}

void HoloOutputRenderer::render(const std::vector<unsigned>& textures)
{
    if (textures.size() < 2 || textures.size() > 8 || !m_pipelineState)
        return;
    m_context->run([&] {
        GLint width0 = 0, width1 = 0;
        glGetTextureLevelParameteriv(textures[0], 0, GL_TEXTURE_WIDTH, &width0);
        glGetTextureLevelParameteriv(textures[1], 0, GL_TEXTURE_WIDTH, &width1);
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glViewport(0, 0, viewPortSize.width(), viewPortSize.height());
        // HoloPersonScene::render() leaves depth testing on, and this state belongs to the context
        // rather than to the framebuffer.
        glDisable(GL_DEPTH_TEST);
        glUseProgram(m_pipelineState);
        glBindVertexArray(m_vertexArray);
        // Width ratio of the first view to the second: 1920 and 960 give 2. A zero second width
        // falls back to 1 instead of dividing by zero.
        glUniform1f(0, width1 ? float(width0) / float(width1) : 1.0f);
        glUniform1i(1, viewPortSize.height());
        glUniform1f(2, debugOutput);
        glUniform1ui(3, GLuint(debugCameraIdx));
        glUniform1f(4, debugRedView);
        glUniform2i(5, debugScreenOffset[0], debugScreenOffset[1]);
        glUniform1i(6, GLint(textures.size()));
        // Fills all eight units, repeating the last view: with five views, units 5 to 7 also get
        // view 4.
        for (size_t i = 0; i < 8; ++i)
            glBindTextureUnit(GLuint(i), textures[std::min(i, textures.size() - 1)]);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindVertexArray(0);
        glUseProgram(0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glFinish();
    });
}

cv::Mat HoloOutputRenderer::readOutput() const
{
    cv::Mat image(viewPortSize.height(), viewPortSize.width(), CV_8UC4);
    m_context->run([&] {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTextureImage(m_target, 0, GL_BGRA, GL_UNSIGNED_BYTE, GLsizei(image.total() * 4), image.data);
    });
    // GL returns the bottom row first, while cv::Mat and QImage start at the top.
    cv::flip(image, image, 0);
    return image;
}

QImage HoloOutputRenderer::outputImage() const
{
    const cv::Mat image = readOutput();
    // The QImage constructor only wraps the Mat's pixels, so copy() must detach them before the
    // Mat is freed on return.
    return QImage(image.data, image.cols, image.rows, int(image.step), QImage::Format_RGB32).copy();
}

} // namespace kalvo

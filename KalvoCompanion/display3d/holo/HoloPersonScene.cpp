/*
 * Renders a person from five side-by-side cameras, each view into its own texture. The base class
 * owns the views, the camera row and the pass loop; the mesh and point scenes supply draw() and
 * upload(). setup() comes first, since it creates the framebuffers and programs; a frame then
 * arrives through didProcessFrame() or uploadFrame(), is copied into four textures on the GL
 * thread, and is drawn by the following render() calls. draw() works from the state upload() kept,
 * not from currentFrame, so the two threads do not share the frame pointer.
 */
#include "HoloPersonScene.h"

#include "HoloShaders.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <epoxy/gl.h>
#include <opencv2/core.hpp>

namespace kalvo {

// Builds n by n cells of two triangles each, without an index buffer. For n = 3 the step is 1 and
// there are 54 vertices; the last column starts at x = 1 and ends at x = 2, with its texture
// coordinate held at 1.
std::vector<Vertex> makeMeshGrid(int n)
{
    std::vector<Vertex> vertices;
    if (n <= 0)
        return vertices;
    vertices.reserve(size_t(6) * size_t(n) * size_t(n));
    const float step = 2.0f / float(n - 1);
    const float t = 1.0f / float(n - 1);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const float xa = step * float(j) - 1, xb = xa + step;
            const float ya = step * float(i) - 1, yb = ya + step;
            const float ua = t * float(j), ub = std::min(ua + t, 1.0f);
            // v runs against y: the image is uploaded top row first, so its top is at v = 0 and
            // must land on y = +1. vb stops at 0 for the row that reaches past the edge.
            const float va = 1 - t * float(i), vb = va - t > 0 ? va - t : 0;
            const auto add = [&](float x, float y, float u, float v) {
                vertices.push_back(Vertex { { x, y, 0 }, 0, { u, v }, {} });
            };
            add(xa, ya, ua, va);
            add(xb, ya, ub, va);
            add(xa, yb, ua, vb);
            // Second half of the cell, sharing the diagonal from (xb, ya) to (xa, yb). It winds
            // the opposite way to the first half, so enabling face culling would drop one triangle
            // of every cell.
            add(xb, ya, ub, va);
            add(xa, yb, ua, vb);
            add(xb, yb, ub, vb);
        }
    }
    return vertices;
}

// Unlike the mesh grid, the points end exactly on the border: n = 3 puts x at -1, 0 and 1 with u
// at 0, 0.5 and 1. Rows go from y = -1 upwards, and the point size keeps its default from
// PointVertex.
std::vector<PointVertex> makePointGrid(int n)
{
    std::vector<PointVertex> points;
    if (n <= 0)
        return points;
    const float step = 2.0f / float(n - 1);
    const float t = 1.0f / float(n - 1);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
            points.push_back(
                PointVertex { { step * float(j) - 1, step * float(i) - 1, 0 }, 0, { t * float(j), 1 - t * float(i) } });
    }
    return points;
}

HoloPersonScene::HoloPersonScene(std::shared_ptr<GlContext> context, int width, int height, double viewingDistanceFeet)
    : viewPortSize(width, height)
    , distanceToCameraCm(float(viewingDistanceFeet * 30.48))
    , print([](const std::string& line) { std::printf("%s\n", line.c_str()); })
    , m_context(std::move(context))
{
    // Fills cameraPositions, which currentSpacing() and render() index without checking. The
    // default distance of 2 feet is 60.96 cm, so the cameras start at z = 3.048 with x at -0.4,
    // -0.2, 0, 0.2 and 0.4. Being called from a constructor, this runs the base version even for a
    // derived scene.
    setCamerasSpacing(4);
}

// Derived destructors have already released their own programs and textures by now; what is left
// here is the views, their framebuffers and the depth texture.
HoloPersonScene::~HoloPersonScene()
{
    if (!m_context)
        return;
    m_context->run([this] {
        if (!m_framebuffers.empty())
            glDeleteFramebuffers(GLsizei(m_framebuffers.size()), m_framebuffers.data());
        if (!renderTargetTextures.empty())
            glDeleteTextures(GLsizei(renderTargetTextures.size()), renderTargetTextures.data());
        if (m_renderDepthTexture)
            glDeleteTextures(1, &m_renderDepthTexture);
    });
}

void HoloPersonScene::setCamerasSpacing(float spacing)
{
    // Spacing is in centimetres and s in scene units: 4 gives 0.2. Subtracting 2 * s centres the
    // five cameras on x = 0.
    const float s = spacing * 5.0f / 100.0f;
    const float z = centimetresToSceneUnits(distanceToCameraCm);
    std::vector<float3> positions;
    for (int k = 0; k < viewCount; ++k)
        positions.push_back({ float(k) * s - 2 * s, 0, z });
    // Renders read the positions on the GL thread.
    if (m_context)
        m_context->run([&] { cameraPositions = positions; });
    else
        cameraPositions = positions;
    std::ostringstream line;
    line << "cameraPositions: [";
    for (size_t k = 0; k < positions.size(); ++k) {
        const auto& p = positions[k];
        line << (k ? ", " : "") << "(" << p[0] << ", " << p[1] << ", " << p[2] << ")";
    }
    line << "]";
    if (print)
        print(line.str());
}

// Inverse of the conversion in setCamerasSpacing(), since the spacing is stored only as the gap
// between positions: (-0.2 - -0.4) * 100 / 5 = 4.
float HoloPersonScene::currentSpacing() const
{
    return (cameraPositions[1][0] - cameraPositions[0][0]) * 100.0f / 5.0f;
}

// 3 feet become 91.44 cm, which puts the cameras at z = 4.572.
void HoloPersonScene::setViewingDistance(double feet)
{
    distanceToCameraCm = float(feet * 30.48);
    updateCameraPositions();
}

void HoloPersonScene::updateCameraPositions()
{
    // The qualified name bypasses virtual dispatch: an override of setCamerasSpacing() in a
    // derived class is not called when only the distance changes.
    HoloPersonScene::setCamerasSpacing(currentSpacing());
}

void HoloPersonScene::setup()
{
    m_context->run([this] {
        const int w = viewPortSize.width(), h = viewPortSize.height();
        for (int i = 0; i < viewCount; ++i) {
            GLuint texture = 0;
            glCreateTextures(GL_TEXTURE_2D, 1, &texture);
            if (!texture)
                return; // fewer views
            glTextureStorage2D(texture, 1, GL_RGBA8, w, h);
            // Nearest filtering returns the exact pixels of a view, without blending neighbours.
            glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            renderTargetTextures.push_back(texture);
        }
        // One depth texture serves all the views, because render() draws them one after another
        // and clears the depth before each.
        glCreateTextures(GL_TEXTURE_2D, 1, &m_renderDepthTexture);
        glTextureStorage2D(m_renderDepthTexture, 1, GL_DEPTH_COMPONENT32F, w, h);
        // Framebuffer i must stay paired with texture i: render() walks the framebuffers and
        // readView() indexes the textures.
        for (GLuint texture : renderTargetTextures) {
            GLuint framebuffer = 0;
            glCreateFramebuffers(1, &framebuffer);
            glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
            glNamedFramebufferTexture(framebuffer, GL_DEPTH_ATTACHMENT, m_renderDepthTexture, 0);
            m_framebuffers.push_back(framebuffer);
        }
    });
}

void HoloPersonScene::render()
{
    m_context->run([this] {
        const float aspect = float(viewPortSize.width()) / float(viewPortSize.height());
        // The projection gets the gap between cameras in scene units, so the spacing in
        // centimetres is converted back: 4 becomes 0.2.
        const float spacing = currentSpacing() * 5.0f / 100.0f;
        for (size_t i = 0; i < m_framebuffers.size(); ++i) {
            glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffers[i]);
            glViewport(0, 0, viewPortSize.width(), viewPortSize.height());
            const GLfloat black[] = { 0, 0, 0, 1 };
            glClearNamedFramebufferfv(m_framebuffers[i], GL_COLOR, 0, black);
            const GLfloat one = 1;
            // 1 is the far end of the [0, 1] depth range, so with GL_LEQUAL the first surface
            // drawn at a pixel passes.
            glClearNamedFramebufferfv(m_framebuffers[i], GL_DEPTH, 0, &one);
            glEnable(GL_DEPTH_TEST);
            glDepthFunc(GL_LEQUAL);
            glDepthMask(GL_TRUE);
            // The order is reversed: view 0 is taken from the rightmost camera (x = 0.4 at the
            // default spacing) and view 4 from the leftmost. The shared camera is moved for each
            // pass, so both matrices must be rebuilt before draw().
            camera.position = cameraPositions[cameraPositions.size() - 1 - i];
            camera.updateViewMatrix();
            camera.updateProjectionMatrix(aspect, spacing);
            draw();
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // Waits for the GPU, so the view textures are complete once render() returns.
        glFinish();
    });
}

// A null frame empties currentFrame but leaves the uploaded images in place, so renders go on
// drawing them; clearCurrentFrame() is the call that stops that.
void HoloPersonScene::didProcessFrame(const std::shared_ptr<PersonFrame>& frame)
{
    currentFrame = frame;
    if (frame)
        m_context->run([this, frame] { upload(*frame); });
}

void HoloPersonScene::uploadFrame(const std::shared_ptr<PersonFrame>& frame)
{
    if (frame && m_context)
        m_context->run([this, frame] { upload(*frame); });
}

void HoloPersonScene::clearCurrentFrame()
{
    currentFrame.reset();
    // Resets what the derived scene remembers about its textures. The textures themselves stay
    // allocated for the next frame of the same size.
    if (m_context)
        m_context->run([this] { forgetFrame(); });
}

// The index must name a texture made by setup(). Rows are flipped because GL delivers the bottom
// one first.
cv::Mat HoloPersonScene::readView(int index) const
{
    cv::Mat image(viewPortSize.height(), viewPortSize.width(), CV_8UC4);
    m_context->run([&] {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTextureImage(renderTargetTextures.at(size_t(index)), 0, GL_BGRA, GL_UNSIGNED_BYTE,
            GLsizei(image.total() * 4), image.data);
    });
    cv::flip(image, image, 0);
    return image;
}

HoloPersonMeshScene::HoloPersonMeshScene(std::shared_ptr<GlContext> context, int width, int height,
    bool useDepthForSegmentation, int verticesPerSide, float scaleFactor, double viewingDistanceFeet)
    : HoloPersonScene(std::move(context), width, height, viewingDistanceFeet)
    , useDepthForSegmentation(useDepthForSegmentation)
    , verticesPerSide(verticesPerSide)
    , scaleFactor(scaleFactor)
{
}

// Handles still at 0 are skipped, so this also works when setup() was never run or failed halfway.
HoloPersonMeshScene::~HoloPersonMeshScene()
{
    if (!m_context)
        return;
    m_context->run([this] {
        for (GLuint program : { m_pipelineState, m_depthMaskingPipeline }) {
            if (program)
                glDeleteProgram(program);
        }
        if (m_vertexArray)
            glDeleteVertexArrays(1, &m_vertexArray);
        for (GLuint& texture : m_frameTextures) {
            if (texture)
                glDeleteTextures(1, &texture);
        }
    });
}

void HoloPersonMeshScene::setup()
{
    HoloPersonScene::setup();
    std::exception_ptr error;
    m_context->run([&] {
        try {
            // Both programs are built although useDepthForSegmentation selects one in draw(). If
            // either fails, m_vertexArray stays 0, which upload() takes as not set up.
            m_pipelineState = buildHoloProgram("vertex_displacement", "fragment_mask_segmentation");
            m_depthMaskingPipeline
                = buildHoloProgram("vertex_displacement_depth_masking", "fragment_depth_segmentation");
        } catch (...) {
            error = std::current_exception();
            return;
        }
        // The grid comes from gl_VertexID: an empty vertex array, no 192 MB buffer.
        glCreateVertexArrays(1, &m_vertexArray);
        // These textures have no storage yet. uploadImage() finds their width to be 0 and replaces
        // them when the first image arrives.
        glCreateTextures(GL_TEXTURE_2D, GLsizei(m_frameTextures.size()), m_frameTextures.data());
        for (GLuint texture : m_frameTextures) {
            glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTextureParameteri(texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTextureParameteri(texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
    });
    if (error)
        std::rethrow_exception(error);
}

namespace {

// Replaces a frame texture with the image (textures are immutable in size: recreate on change).
bool uploadImage(GLuint& texture, const cv::Mat& image)
{
    // False means the slot holds nothing usable for this frame: the old texture survives, but the
    // caller records it as absent and draw() then skips the person. Accepted are one-channel
    // float, one-channel 8-bit and four-channel 8-bit images.
    if (image.empty())
        return false;
    GLenum internal = GL_RGBA8, format = GL_BGRA, type = GL_UNSIGNED_BYTE;
    cv::Mat pixels = image;
    if (image.type() == CV_32F) {
        internal = GL_R32F;
        format = GL_RED;
        type = GL_FLOAT;
    } else if (image.type() == CV_8U) {
        internal = GL_R8;
        format = GL_RED;
    } else if (image.type() != CV_8UC4) {
        return false;
    }
    // The upload passes one pointer and no row length, so a cropped Mat with gaps between its rows
    // has to be packed first.
    if (!pixels.isContinuous())
        pixels = pixels.clone();
    GLint width = 0, height = 0, current = 0;
    glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_WIDTH, &width);
    glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &current);
    // Storage is reallocated only when size or format changes, so a steady stream of equal frames
    // reuses the same textures. The handle is a reference, so the caller's array receives the new
    // name.
    if (width != pixels.cols || height != pixels.rows || GLenum(current) != internal) {
        glDeleteTextures(1, &texture);
        glCreateTextures(GL_TEXTURE_2D, 1, &texture);
        glTextureStorage2D(texture, 1, internal, pixels.cols, pixels.rows);
        glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTextureParameteri(texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTextureParameteri(texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // Rows are tightly packed. With GL's default alignment of 4, an 8-bit mask 333 pixels wide
    // would be read as 336 bytes per row and come out skewed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTextureSubImage2D(texture, 0, 0, 0, pixels.cols, pixels.rows, format, type, pixels.data);
    return true;
}

} // namespace

void HoloPersonMeshScene::upload(const PersonFrame& frame)
{
    // Before a successful setup() there are no texture objects for uploadImage() to query.
    if (!m_vertexArray)
        return;
    // A mask from the segmentation model is used as it comes (8-bit); from depth it is 0/1.
    const cv::Mat& mask
        = frame.segmentationMaskTexture.empty() ? frame.segmentationMask : frame.segmentationMaskTexture;
    m_hasFrameTexture[0] = uploadImage(m_frameTextures[0], frame.croppedFrame);
    m_hasFrameTexture[1] = uploadImage(m_frameTextures[1], frame.depthTexure);
    m_hasFrameTexture[2] = uploadImage(m_frameTextures[2], mask);
    m_hasFrameTexture[3] = uploadImage(m_frameTextures[3], frame.blurredTexture);
    // Width over height, so a 480 by 640 crop gives 0.75. Together with the threshold it is kept
    // here so that draw() need not touch the frame.
    m_cropAspect = frame.croppedFrame.empty() ? 1.0f : float(frame.croppedFrame.cols) / float(frame.croppedFrame.rows);
    m_bgThreshold = frame.depthStats.bgThreshold;
}

void HoloPersonMeshScene::draw()
{
    const GLuint program = useDepthForSegmentation ? m_depthMaskingPipeline : m_pipelineState;
    // What the last upload brought decides (GL thread); currentFrame belongs to the main thread.
    if (!program)
        return;
    // The four images are needed together; if one is missing, the view stays at the black it was
    // cleared to.
    for (bool present : m_hasFrameTexture) {
        if (!present)
            return;
    }
    glUseProgram(program);
    glBindVertexArray(m_vertexArray);
    glUniform1i(0, verticesPerSide);
    glUniformMatrix4fv(1, 1, GL_FALSE, &camera.viewMatrix[0][0]);
    glUniformMatrix4fv(2, 1, GL_FALSE, &camera.projectionMatrix[0][0]);
    const float a = m_cropAspect;
    // Each inner group is a column, matching GL_FALSE for no transpose. The square grid is
    // stretched to the crop's shape: aspect 0.75 with scale factor 2 gives 1.5 in x and 2 in y.
    // The last column shifts it by objectZPos.
    const float4x4 model { { { a * scaleFactor, 0, 0, 0 }, { 0, scaleFactor, 0, 0 }, { 0, 0, scaleFactor, 0 },
        { 0, 0, objectZPos, 1 } } };
    glUniformMatrix4fv(3, 1, GL_FALSE, &model[0][0]);
    glUniform1f(4, 1.0f);
    if (useDepthForSegmentation)
        glUniform1f(5, m_bgThreshold);
    // Texture units follow the shader's order, not the array's: depth, mask, crop, blurred.
    glBindTextureUnit(0, m_frameTextures[1]);
    glBindTextureUnit(1, m_frameTextures[2]);
    glBindTextureUnit(2, m_frameTextures[0]);
    glBindTextureUnit(3, m_frameTextures[3]);
    // Must match the six vertices per cell that the shader derives from gl_VertexID. With 1000
    // cells per side that is six million vertices, the 192 MB a buffer of 32-byte vertices would
    // take.
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(6) * verticesPerSide * verticesPerSide);
    glBindVertexArray(0);
    glUseProgram(0);
}

float pointScaleFactor(std::optional<float> r)
{
    if (!r || *r >= 0.2f)
        return 1.0f;
    // Joins the constant part without a jump: r = 0.2 gives 1.0 and r = 0.077 gives 1.1. Smaller
    // ratios keep growing, up to about 1.163 at r = 0.
    return ((*r - 0.077f) / -0.123f + 1.0f) * 0.1f + 1.0f;
}

HoloPersonPointScene::HoloPersonPointScene(std::shared_ptr<GlContext> context, int width, int height, int pointsPerSide,
    float scaleFactor, double viewingDistanceFeet)
    : HoloPersonScene(std::move(context), width, height, viewingDistanceFeet)
    , pointsPerSide(pointsPerSide)
    , scaleFactor(scaleFactor)
    , bgVertices { Vertex { { -1, -1, 0 }, 0, { 0, 1 }, {} }, Vertex { { 1, -1, 0 }, 0, { 1, 1 }, {} },
        Vertex { { -1, 1, 0 }, 0, { 0, 0 }, {} }, Vertex { { 1, 1, 0 }, 0, { 1, 0 }, {} } }
{
}

HoloPersonPointScene::~HoloPersonPointScene()
{
    if (!m_context)
        return;
    m_context->run([this] {
        for (GLuint program : { m_pipelineState, m_backgroundPipeline }) {
            if (program)
                glDeleteProgram(program);
        }
        for (GLuint array : { m_pointVertexArray, m_bgVertexArray }) {
            if (array)
                glDeleteVertexArrays(1, &array);
        }
        for (GLuint buffer : { m_pointVericesBuffer, m_bgVertexBuffer }) {
            if (buffer)
                glDeleteBuffers(1, &buffer);
        }
        for (GLuint& texture : m_frameTextures) {
            if (texture)
                glDeleteTextures(1, &texture);
        }
    });
}

namespace {

// A vertex array over a buffer of 32-byte vertices: position at 0, texture coordinate at 16,
// and (for points) the point size at 24.
void describeVertices(GLuint array, GLuint buffer, bool withPointSize)
{
    // The stride and offsets mirror Vertex and PointVertex: 12 bytes of position and 4 of padding,
    // then 8 of texture coordinate. Changing either struct means changing these numbers too.
    glVertexArrayVertexBuffer(array, 0, buffer, 0, 32);
    glEnableVertexArrayAttrib(array, 0);
    glVertexArrayAttribFormat(array, 0, 3, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(array, 0, 0);
    glEnableVertexArrayAttrib(array, 1);
    glVertexArrayAttribFormat(array, 1, 2, GL_FLOAT, GL_FALSE, 16);
    glVertexArrayAttribBinding(array, 1, 0);
    // In Vertex the bytes at 24 are padding, so the background quad leaves this attribute off.
    if (withPointSize) {
        glEnableVertexArrayAttrib(array, 2);
        glVertexArrayAttribFormat(array, 2, 1, GL_FLOAT, GL_FALSE, 24);
        glVertexArrayAttribBinding(array, 2, 0);
    }
}

} // namespace

void HoloPersonPointScene::setup()
{
    HoloPersonScene::setup();
    std::exception_ptr error;
    m_context->run([&] {
        try {
            m_backgroundPipeline = buildHoloProgram("vertex_background", "fragment_background");
            m_pipelineState = buildHoloProgram("vertex_point_displacement", "fragment_point_segmentation");
        } catch (...) {
            error = std::current_exception();
            return;
        }
        const auto points = makePointGrid(pointsPerSide);
        glCreateBuffers(1, &m_pointVericesBuffer);
        // GL rejects storage of size zero, so an empty grid still reserves room for one vertex.
        // Flags of 0 make the buffer fixed, as the grid does not change after setup.
        glNamedBufferStorage(m_pointVericesBuffer, GLsizeiptr(std::max<size_t>(points.size(), 1) * sizeof(PointVertex)),
            points.empty() ? nullptr : points.data(), 0);
        glCreateVertexArrays(1, &m_pointVertexArray);
        describeVertices(m_pointVertexArray, m_pointVericesBuffer, true);
        glCreateBuffers(1, &m_bgVertexBuffer);
        glNamedBufferStorage(m_bgVertexBuffer, GLsizeiptr(sizeof(bgVertices)), bgVertices.data(), 0);
        glCreateVertexArrays(1, &m_bgVertexArray);
        describeVertices(m_bgVertexArray, m_bgVertexBuffer, false);
        // Filtering is not set here, because uploadImage() sets it when it creates the sized
        // replacement.
        glCreateTextures(GL_TEXTURE_2D, GLsizei(m_frameTextures.size()), m_frameTextures.data());
    });
    if (error)
        std::rethrow_exception(error);
}

void HoloPersonPointScene::upload(const PersonFrame& frame)
{
    // The background vertex array is created only after both programs are built, so 0 means that
    // setup() has not succeeded.
    if (!m_bgVertexArray)
        return;
    const cv::Mat& mask
        = frame.segmentationMaskTexture.empty() ? frame.segmentationMask : frame.segmentationMaskTexture;
    m_hasFrameTexture[0] = uploadImage(m_frameTextures[0], frame.croppedFrame);
    m_hasFrameTexture[1] = uploadImage(m_frameTextures[1], frame.depthTexure);
    m_hasFrameTexture[2] = uploadImage(m_frameTextures[2], mask);
    m_hasFrameTexture[3] = uploadImage(m_frameTextures[3], frame.blurredTexture);
    m_cropAspect = frame.croppedFrame.empty() ? 1.0f : float(frame.croppedFrame.cols) / float(frame.croppedFrame.rows);
    m_faceToFrameRatio = frame.faceToFrameRatio;
}

void HoloPersonPointScene::draw()
{
    if (!m_backgroundPipeline)
        return;
    for (bool present : m_hasFrameTexture) {
        if (!present)
            return;
    }
    const float a = m_cropAspect;
    // Uniforms go to the program in use, so this must be called after each glUseProgram. The
    // factor k enlarges x and y but not z, which leaves the depth relief unchanged.
    const auto setMatrices = [&](float k) {
        glUniformMatrix4fv(1, 1, GL_FALSE, &camera.viewMatrix[0][0]);
        glUniformMatrix4fv(2, 1, GL_FALSE, &camera.projectionMatrix[0][0]);
        const float4x4 model { { { a * scaleFactor * k, 0, 0, 0 }, { 0, scaleFactor * k, 0, 0 },
            { 0, 0, scaleFactor, 0 }, { 0, 0, objectZPos, 1 } } };
        glUniformMatrix4fv(3, 1, GL_FALSE, &model[0][0]);
    };

    glUseProgram(m_backgroundPipeline);
    glBindVertexArray(m_bgVertexArray);
    // The background keeps a factor of 1 while the points may grow, so a small face is enlarged in
    // front of an unscaled crop.
    setMatrices(1);
    glBindTextureUnit(2, m_frameTextures[0]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    if (m_pipelineState && pointsPerSide > 0) {
        glUseProgram(m_pipelineState);
        glBindVertexArray(m_pointVertexArray);
        setMatrices(pointScaleFactor(m_faceToFrameRatio));
        glUniform1f(4, 1.0f);
        glBindTextureUnit(0, m_frameTextures[1]);
        glBindTextureUnit(1, m_frameTextures[2]);
        glBindTextureUnit(2, m_frameTextures[0]);
        glBindTextureUnit(3, m_frameTextures[3]);
        // Lets the vertex shader set the size of each point; otherwise GL would use one fixed
        // size. It is switched off again because the state outlives this draw.
        glEnable(GL_PROGRAM_POINT_SIZE);
        glDrawArrays(GL_POINTS, 0, GLsizei(pointsPerSide) * pointsPerSide);
        glDisable(GL_PROGRAM_POINT_SIZE);
    }
    glBindVertexArray(0);
    glUseProgram(0);
}

} // namespace kalvo

#pragma once

#include "KalvoCompanion/display3d/depth/CameraProcessingPipeline.h"
#include "KalvoCompanion/display3d/holo/Camera.h"
#include "KalvoCompanion/display3d/holo/GlContext.h"

#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

struct Vertex {
    float3 position;
    float padding = 0;
    std::array<float, 2> texCoord;
    std::array<float, 2> padding2 {};
};
static_assert(sizeof(Vertex) == 32);

struct PointVertex {
    float3 position;
    float padding = 0;
    std::array<float, 2> texCoord;
    float pointSize = 1.75f;
    float padding2 = 0;
};
static_assert(sizeof(PointVertex) == 32);

// n cells per side, six vertices each; the last row and column reach one step past +1.
std::vector<Vertex> makeMeshGrid(int cellsPerSide);
std::vector<PointVertex> makePointGrid(int pointsPerSide);

// Scene units: 20 cm each.
inline float centimetresToSceneUnits(float cm)
{
    return cm * 5.0f / 100.0f;
}

// Five virtual cameras in a row, each rendering the person into its own view texture (GL, on
// the context's thread). One unit is 20 cm; the cameras sit at the viewing distance.
class HoloPersonScene : public CameraProcessingPipelineDelegate {
public:
    static constexpr int viewCount = 5;

    HoloPersonScene(std::shared_ptr<GlContext> context, int width, int height, double viewingDistanceFeet = 2.0);
    ~HoloPersonScene() override;

    // Rebuilds the five positions: x = k * s - 2 * s with s = spacing * 5 / 100, z at the distance.
    virtual void setCamerasSpacing(float spacing);
    // The viewing distance setting changed: new z, same spacing.
    void setViewingDistance(double feet);
    void updateCameraPositions();

    // The five views and their depth buffer. Throws std::runtime_error.
    virtual void setup();
    // One pass per view: cleared to opaque black, then the person from camera (count - 1 - i).
    void render();
    // The latest processed frame (main thread); its images are uploaded for the next render.
    void didProcessFrame(const std::shared_ptr<PersonFrame>& frame) override;
    // Uploads a frame's images for the next render without touching currentFrame (any thread;
    // inline on the GL thread).
    void uploadFrame(const std::shared_ptr<PersonFrame>& frame);
    // Forgets the frame: renders draw no person until the next one.
    void clearCurrentFrame();

    // View i as BGRA, top row first.
    cv::Mat readView(int index) const;

    std::vector<unsigned> renderTargetTextures;
    std::shared_ptr<PersonFrame> currentFrame;
    const QSize viewPortSize;
    Camera camera;
    float distanceToCameraCm;
    std::vector<float3> cameraPositions;
    float objectZPos = -0.05f;
    // Where "cameraPositions: ..." goes; standard output by default.
    std::function<void(const std::string&)> print;

    const std::shared_ptr<GlContext>& context() const { return m_context; }

protected:
    // Draws the person into the pass being encoded (GL thread).
    virtual void draw() { }
    // Uploads the frame's images (GL thread).
    virtual void upload(const PersonFrame&) { }
    // Drops what upload() kept (GL thread).
    virtual void forgetFrame() { }
    float currentSpacing() const;

    std::shared_ptr<GlContext> m_context;

private:
    std::vector<unsigned> m_framebuffers;
    unsigned m_renderDepthTexture = 0;
};

// The person as a dense grid displaced by the frame's depth, masked by the person mask, over
// the blurred background.
class HoloPersonMeshScene : public HoloPersonScene {
public:
    HoloPersonMeshScene(std::shared_ptr<GlContext> context, int width, int height, bool useDepthForSegmentation,
        int verticesPerSide, float scaleFactor, double viewingDistanceFeet = 2.0);
    ~HoloPersonMeshScene() override;

    void setup() override;

    const bool useDepthForSegmentation;
    const int verticesPerSide;
    const float scaleFactor;

protected:
    void draw() override;
    void upload(const PersonFrame& frame) override;
    void forgetFrame() override { m_hasFrameTexture = {}; }

private:
    unsigned m_pipelineState = 0;
    unsigned m_depthMaskingPipeline = 0;
    unsigned m_vertexArray = 0;
    // Cropped, depth, mask, blurred; 0 when the frame lacks it.
    std::array<unsigned, 4> m_frameTextures {};
    std::array<bool, 4> m_hasFrameTexture {};
    float m_cropAspect = 1;
    float m_bgThreshold = 0.5f;
};

// The point-sprite variant's enlargement of small faces: for a face-to-frame area ratio r below
// 0.2, ((r - 0.077) / -0.123 + 1) * 0.1 + 1; otherwise (or without a ratio) 1.
float pointScaleFactor(std::optional<float> faceToFrameRatio);

// The person as a grid of point sprites displaced by the frame's depth, in front of the crop
// drawn flat as a background quad. Points outside the person mask are not drawn.
class HoloPersonPointScene : public HoloPersonScene {
public:
    HoloPersonPointScene(std::shared_ptr<GlContext> context, int width, int height, int pointsPerSide,
        float scaleFactor, double viewingDistanceFeet = 2.0);
    ~HoloPersonPointScene() override;

    // The base set-up, then the point and background programs and their vertex buffers.
    void setup() override;

    const int pointsPerSide;
    const float scaleFactor;
    // The background quad: four corners of the crop as a triangle strip.
    std::array<Vertex, 4> bgVertices;

protected:
    void draw() override;
    void upload(const PersonFrame& frame) override;
    void forgetFrame() override { m_hasFrameTexture = {}; }

private:
    unsigned m_pipelineState = 0;
    unsigned m_backgroundPipeline = 0;
    unsigned m_pointVertexArray = 0;
    unsigned m_pointVericesBuffer = 0;
    unsigned m_bgVertexArray = 0;
    unsigned m_bgVertexBuffer = 0;
    std::array<unsigned, 4> m_frameTextures {};
    std::array<bool, 4> m_hasFrameTexture {};
    float m_cropAspect = 1;
    std::optional<float> m_faceToFrameRatio;
};

} // namespace kalvo

#pragma once

#include "KalvoCompanion/display3d/depth/CameraProcessingPipeline.h"
#include "KalvoCompanion/display3d/holo/Camera.h"
#include "KalvoCompanion/display3d/holo/GlContext.h"

#include <QSize>

#include <functional>
#include <memory>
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

} // namespace kalvo

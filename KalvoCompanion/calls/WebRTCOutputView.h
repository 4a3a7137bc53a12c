#pragma once

#include "KalvoCompanion/avatar/MTKImageView.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/WebRTCClient.h"
#include "KalvoCompanion/display3d/depth/DepthVideoRenderer.h"
#include "platform/core/Published.h"

#include <QImage>

#include <atomic>
#include <functional>
#include <optional>

namespace kalvo {

// The YUV-to-RGB conversion of a call frame: its matrix and range.
struct YuvConversion {
    enum class Matrix { bt601, bt709, bt2020 };
    enum class Range { limited, full };
    Matrix matrix = Matrix::bt601;
    Range range = Range::limited;
    bool operator==(const YuvConversion&) const = default;

    // From the frame's colour space; BT.601 limited when it says nothing usable.
    static YuvConversion forColorSpace(const webrtc::ColorSpace* colorSpace);
};

// A call frame (I420 or NV12; any other kind through its I420 form) as BGRA bytes in a QImage
// (Format_RGB32), scaled down to cover `target` when it is smaller. Nothing for an empty frame.
std::optional<QImage> convertToBGRA(const webrtc::VideoFrame& frame, QSize target = {});

// The surface of call video, remote or local: frames arrive on the stack's threads, are
// converted there and shown through the image view's latest-wins slot. The first frame shown
// makes the view ready. In depth rendering frames go to the depth pipeline (or `depthSink` when
// set) and the composed display image is shown instead.
class WebRTCOutputView : public MTKImageView, public VideoRenderer {
    Q_OBJECT
public:
    // `depth`: the depth side's handler and accessories (the process-wide ones when empty).
    explicit WebRTCOutputView(QWidget* parent = nullptr, DepthVideoRenderer::Options depth = {});
    ~WebRTCOutputView() override;

    void OnFrame(const webrtc::VideoFrame& frame) override;

    // Main thread; true once a frame has been shown.
    platform::Published<bool> isReadyToDisplay { false };
    // Any thread reads it; set on main before frames flow.
    std::function<void(const QImage&)> depthSink;

    // Depth rendering, driven by the call video's controller: it sets expectedRenderingMode, then
    // asks for the pipeline or leaves it. Once the pipeline is there the view attaches to the
    // camera processing 0.2 s later and draws in depth another 0.2 s later.
    std::optional<RenderingMode> expectedRenderingMode;
    DepthVideoRenderer& depthRenderer() { return *m_depth; }
    void prepareDepthPipelineIfNeeded();
    void cancelDepthPipeline();

    uint64_t shownFrames() const { return m_shown.load(); }

private:
    void showFrame(const QImage& image);
    void activateDepthRendering();

    std::unique_ptr<DepthVideoRenderer> m_depth;
    std::atomic<bool> m_showsDepth { false };
    std::atomic<uint64_t> m_shown { 0 };
    std::atomic<bool> m_readyPosted { false };
};

} // namespace kalvo

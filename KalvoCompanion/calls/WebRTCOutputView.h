#pragma once

#include "KalvoCompanion/avatar/MTKImageView.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/WebRTCClient.h"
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
// makes the view ready. In depth rendering frames go to `depthSink` instead (dropped without).
class WebRTCOutputView : public MTKImageView, public VideoRenderer {
    Q_OBJECT
public:
    explicit WebRTCOutputView(QWidget* parent = nullptr);
    ~WebRTCOutputView() override;

    void OnFrame(const webrtc::VideoFrame& frame) override;

    // Main thread; true once a frame has been shown.
    platform::Published<bool> isReadyToDisplay { false };
    std::optional<RenderingMode> expectedRenderingMode;
    // Any thread reads it; set on main before frames flow.
    std::function<void(const QImage&)> depthSink;

    uint64_t shownFrames() const { return m_shown.load(); }

private:
    std::atomic<uint64_t> m_shown { 0 };
    std::atomic<bool> m_readyPosted { false };
};

} // namespace kalvo

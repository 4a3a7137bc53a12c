/*
 * Converts call video frames to images and shows them either flat or through the depth pipeline.
 * OnFrame() does the conversion on the calling thread, then passes the image straight to
 * showFrame() or, in depth mode, to depthSink or the depth renderer. The renderer's composed
 * images come back through its present callback and end in the same showFrame(). The atomic
 * m_showsDepth gates that way back: it opens at the end of the delayed activation and closes on
 * cancelling or destruction.
 */
#include "WebRTCOutputView.h"

#include "KalvoCompanion/avatar/DepthRendering.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "platform/core/PixelFormat.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

namespace kalvo {

namespace {

// libyuv names the ranges unevenly: for BT.601 JPEG is full and I601 limited, for BT.709 F709 is
// full and H709 limited, for BT.2020 V2020 is full and the plain 2020 limited.
const libyuv::YuvConstants* constantsFor(YuvConversion conversion)
{
    const bool full = conversion.range == YuvConversion::Range::full;
    switch (conversion.matrix) {
    case YuvConversion::Matrix::bt601:
        return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    case YuvConversion::Matrix::bt709:
        return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case YuvConversion::Matrix::bt2020:
        return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    }
    // Reached only for a value outside the enumerators; it matches the default YuvConversion.
    return &libyuv::kYuvI601Constants;
}

} // namespace

YuvConversion YuvConversion::forColorSpace(const webrtc::ColorSpace* colorSpace)
{
    YuvConversion conversion;
    if (!colorSpace)
        return conversion;
    using M = webrtc::ColorSpace::MatrixID;
    switch (colorSpace->matrix()) {
    case M::kBT709:
        conversion.matrix = Matrix::bt709;
        break;
    case M::kBT2020_NCL:
    case M::kBT2020_CL:
        conversion.matrix = Matrix::bt2020;
        break;
    // Other matrices keep BT.601, but the range below is still read: an unlisted matrix with full
    // range gives BT.601 full.
    default:
        break;
    }
    if (colorSpace->range() == webrtc::ColorSpace::RangeID::kFull)
        conversion.range = Range::full;
    return conversion;
}

std::optional<QImage> convertToBGRA(const webrtc::VideoFrame& frame, QSize target)
{
    auto buffer = frame.video_frame_buffer();
    if (!buffer || buffer->width() <= 0 || buffer->height() <= 0)
        return std::nullopt;
    const auto* constants
        = constantsFor(YuvConversion::forColorSpace(frame.color_space() ? &*frame.color_space() : nullptr));
    // libyuv's ARGB is B, G, R, A in memory, which is how Format_RGB32 lies on a little-endian
    // machine, so it can write straight into the image.
    QImage image(buffer->width(), buffer->height(), QImage::Format_RGB32);
    int result = -1;
    // NV12 is converted directly, which saves the extra pass through I420.
    if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNV12) {
        const auto* nv12 = buffer->GetNV12();
        result = libyuv::NV12ToARGBMatrix(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(),
            image.bits(), int(image.bytesPerLine()), constants, image.width(), image.height());
    } else {
        auto i420 = buffer->ToI420();
        if (!i420)
            return std::nullopt;
        result = libyuv::I420ToARGBMatrix(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
            i420->StrideV(), image.bits(), int(image.bytesPerLine()), constants, image.width(), image.height());
    }
    // libyuv returns 0 on success; after anything else the pixels cannot be relied on.
    if (result != 0)
        return std::nullopt;
    // Painting is a 1:1 blit when the image is no larger than what covers the view.
    if (target.width() > 0 && target.height() > 0
        && (image.width() > target.width() && image.height() > target.height())) {
        // The larger ratio makes the result cover the target. For 1280x720 and a target of 640x480
        // the ratios are 0.5 and 0.667, so the image becomes 853x480. An image larger in only one
        // dimension is not scaled, as covering needs its full size in the other.
        const double scale = std::max(double(target.width()) / image.width(), double(target.height()) / image.height());
        const int width = std::max(1, int(std::lround(image.width() * scale)));
        const int height = std::max(1, int(std::lround(image.height() * scale)));
        QImage scaled(width, height, QImage::Format_RGB32);
        if (libyuv::ARGBScale(image.constBits(), int(image.bytesPerLine()), image.width(), image.height(),
                scaled.bits(), int(scaled.bytesPerLine()), width, height, libyuv::kFilterBilinear)
            == 0)
            return scaled;
    }
    // Also the result when scaling fails: the full-size image is still correct, only dearer to
    // paint.
    return image;
}

WebRTCOutputView::WebRTCOutputView(QWidget* parent, DepthVideoRenderer::Options depth)
    : MTKImageView(parent)
{
    // The view puts its own activate and present callbacks in place of any the caller set. Both
    // capture this, so the renderer must not outlive the view.
    depth.activate = [this] { activateDepthRendering(); };
    depth.present = [this](const QImage& image) {
        // A composition that finishes after the switch back to flat is not shown.
        if (m_showsDepth.load())
            showFrame(image);
    };
    depth.logsDrawFailures = false;
    m_depth = std::make_unique<DepthVideoRenderer>(std::move(depth));
}

WebRTCOutputView::~WebRTCOutputView()
{
    // The gate closes first, then the renderer goes while the other members still exist. Left to
    // the implicit order, m_depth would be destroyed after the atomics declared below it, which
    // its callbacks use.
    m_showsDepth = false;
    m_depth.reset();
}

void WebRTCOutputView::activateDepthRendering()
{
    QPointer<WebRTCOutputView> weak(this);
    QTimer::singleShot(200, this, [weak] {
        // The pipeline may have been cancelled during the delay; then the view stays flat.
        if (!weak || !weak->m_depth->depthPipeline())
            return;
        weak->m_depth->attach();
        QTimer::singleShot(200, weak, [weak] {
            if (!weak)
                return;
            // Opened before the mode changes, so the first composed image after the switch is not
            // turned away.
            weak->m_showsDepth = true;
            weak->setRenderingMode(RenderingMode::depth);
        });
    });
}

void WebRTCOutputView::prepareDepthPipelineIfNeeded()
{
    using Mode = DepthPipelineClient::RenderingMode;
    auto& client = m_depth->client();
    // Cleared first, so that a view without an expectation does not leave an earlier one standing
    // in the client.
    client.expectedRenderingMode.reset();
    if (expectedRenderingMode)
        client.expectedRenderingMode = *expectedRenderingMode == RenderingMode::depth ? Mode::depth : Mode::regular;
    client.prepareDepthPipelineIfNeeded();
}

void WebRTCOutputView::cancelDepthPipeline()
{
    m_showsDepth = false;
    m_depth->cancelDepthPipeline();
}

void WebRTCOutputView::OnFrame(const webrtc::VideoFrame& frame)
{
    auto image = convertToBGRA(frame, targetPixelSize());
    if (!image)
        return;
    // In depth mode the flat image is not shown. A set depthSink takes the frame instead of the
    // renderer, and with neither a sink nor an attached renderer the frame is dropped.
    if (renderingMode() == RenderingMode::depth) {
        if (depthSink) {
            depthSink(*image);
        } else if (m_depth->isAttached()) {
            // The busy camera processing drops the frame; the last composed image stays.
            if (auto buffer = makePixelBuffer(*image, platform::PixelFormat::bgra32))
                m_depth->offer(buffer);
        }
        return;
    }
    showFrame(*image);
}

void WebRTCOutputView::showFrame(const QImage& image)
{
    // An image the view does not take is neither counted nor makes the view ready.
    if (!setImage(image))
        return;
    m_shown.fetch_add(1);
    // exchange() returns the old value, so exactly one frame posts the change even if several
    // threads get here together. It is queued because isReadyToDisplay belongs to the main thread.
    if (!m_readyPosted.exchange(true)) {
        QMetaObject::invokeMethod(
            this, [this] { isReadyToDisplay = true; }, Qt::QueuedConnection);
    }
}

} // namespace kalvo

/*
 * Predicts a face image from a stretch of audio and two stored crops, then blends it into a video
 * frame. predictFrame checks the rectangle, lets predictFace prepare the inputs and run the
 * session, and passes the decoded face to composeFrame, which uses an alpha mask built once in the
 * constructor. The mel and output buffers and the timings are members reused from call to call, so
 * predictions on one object must not overlap. create() verifies the model's image size up front,
 * because mask, decoding and tensor shapes all rely on it. warmSteps exercises the steps around
 * the model without running it.
 */
#include "KalvoCompanion/avatar/Wav2LipInference.h"

#include "platform/ml/ImageFeature.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

namespace kalvo {

namespace {

platform::Error inferenceError(int64_t code, const QString& message)
{
    return platform::Error { QStringLiteral("Wav2LipInference"), code, message };
}

// Formats whose four bytes per pixel keep alpha (or padding) in the last byte in memory.
bool isBgraFamily(QImage::Format format)
{
    return format == QImage::Format_ARGB32 || format == QImage::Format_ARGB32_Premultiplied
        || format == QImage::Format_RGB32;
}

// Alpha or padding sits in the last byte here too; against the family above only red and blue
// change places, so one blend loop can serve both.
bool isRgbaFamily(QImage::Format format)
{
    return format == QImage::Format_RGBA8888 || format == QImage::Format_RGBA8888_Premultiplied
        || format == QImage::Format_RGBX8888;
}

// The clocks run even when logging is off, because predictFace takes its stored timings from here;
// the flag controls printing alone.
class StepTimer {
public:
    explicit StepTimer(bool enabled)
        : m_enabled(enabled)
    {
        m_total.start();
        m_step.start();
    }
    void step(const char* label)
    {
        if (m_enabled)
            std::printf("%s %.3f ms\n", label, double(m_step.nsecsElapsed()) / 1e6);
        // Restarted after printing, so the output itself is not charged to the next step.
        m_step.restart();
    }
    void restartStep() { m_step.restart(); }
    double stepMilliseconds() const { return double(m_step.nsecsElapsed()) / 1e6; }
    void total()
    {
        if (!m_enabled)
            return;
        std::printf("total %.3f ms\n\n", double(m_total.nsecsElapsed()) / 1e6);
        std::fflush(stdout);
    }

private:
    bool m_enabled;
    QElapsedTimer m_total;
    QElapsedTimer m_step;
};

// Returns an error when the rectangle does not fit and nothing when it does. In a frame 640 wide,
// x = 600 with width 40 just fits and x = 601 does not. The sums are made in 64 bits so that large
// coordinates cannot overflow int and slip through.
std::optional<platform::Error> rectOutsideFrame(const QRect& rect, QSize frame)
{
    if (rect.width() > 0 && rect.height() > 0 && rect.x() >= 0 && rect.y() >= 0
        && int64_t(rect.x()) + rect.width() <= frame.width() && int64_t(rect.y()) + rect.height() <= frame.height())
        return std::nullopt;
    return inferenceError(2,
        QStringLiteral("The face rectangle (%1, %2, %3, %4) does not lie inside the %5 x %6 frame.")
            .arg(rect.x())
            .arg(rect.y())
            .arg(rect.width())
            .arg(rect.height())
            .arg(frame.width())
            .arg(frame.height()));
}

} // namespace

float alphaMaskWindow(int64_t i, int64_t n)
{
    const float t = float(i) / float(n);
    float s = std::sin(t * 3.1415925f) / 0.5f;
    s = std::clamp(s, 0.0f, 1.0f);
    return s * s * (3.0f - 2.0f * s);
}

// The mask is the product of a horizontal and a vertical window, stored row by row without
// padding. At 96 x 96, x = 8 and y = 48 give 0.526 * 1 * 255, cut to 134, while the corner region
// at x = 8, y = 8 drops to 70. The first row and column are fully transparent.
std::vector<uint8_t> makeAlphaMask(int64_t width, int64_t height)
{
    std::vector<float> h(static_cast<size_t>(width));
    for (int64_t x = 0; x < width; ++x)
        h[size_t(x)] = alphaMaskWindow(x, width);
    std::vector<uint8_t> mask(static_cast<size_t>(width * height));
    for (int64_t y = 0; y < height; ++y) {
        const float v = alphaMaskWindow(y, height);
        for (int64_t x = 0; x < width; ++x)
            mask[size_t(y * width + x)] = uint8_t(v * h[size_t(x)] * 255.0f);
    }
    return mask;
}

// All four entries must be present, convertible to a number and finite, or there is no rectangle.
// Negative positions and empty sizes pass here and are rejected later by rectOutsideFrame.
std::optional<QRectF> faceRect(const QVariantMap& dictionary)
{
    double values[4];
    const char* keys[] = { "X", "Y", "Width", "Height" };
    for (int k = 0; k < 4; ++k) {
        bool ok = false;
        const QVariant value = dictionary.value(QLatin1String(keys[k]));
        values[k] = value.toDouble(&ok);
        if (!value.isValid() || !ok || !std::isfinite(values[k]))
            return std::nullopt;
    }
    return QRectF(values[0], values[1], values[2], values[3]);
}

QRect roundedRect(const QRectF& rect)
{
    // std::round rounds half away from zero.
    return QRect(int(std::round(rect.x())), int(std::round(rect.y())), int(std::round(rect.width())),
        int(std::round(rect.height())));
}

platform::Result<QImage> composeFrame(
    const QImage& frame, const QImage& face, const QRect& rect, std::span<const uint8_t> mask, QSize maskSize)
{
    if (frame.isNull() || face.isNull())
        return inferenceError(1, QStringLiteral("Cannot compose an empty image."));
    // The blend below writes through raw row pointers, so this check is what keeps it inside the
    // image.
    if (auto error = rectOutsideFrame(rect, frame.size()))
        return *error;
    if (face.size() != maskSize || mask.size() != size_t(maskSize.width()) * size_t(maskSize.height()))
        return inferenceError(3,
            QStringLiteral("The predicted face is %1 x %2, the mask %3 x %4.")
                .arg(face.width())
                .arg(face.height())
                .arg(maskSize.width())
                .arg(maskSize.height()));

    // Shares pixels with the input at first; the non-const scanLine() call below detaches the
    // copy, which leaves the caller's frame unchanged.
    QImage result = frame;
    if (!isBgraFamily(result.format()) && !isRgbaFamily(result.format()))
        result = result.convertToFormat(QImage::Format_ARGB32);
    // The face in the frame's byte order, its alpha replaced by the mask, then premultiplied.
    const QImage faceBytes
        = face.convertToFormat(isRgbaFamily(result.format()) ? QImage::Format_RGBA8888 : QImage::Format_ARGB32);
    cv::Mat premultiplied(faceBytes.height(), faceBytes.width(), CV_8UC4);
    for (int y = 0; y < faceBytes.height(); ++y) {
        const uint8_t* in = faceBytes.constScanLine(y);
        uint8_t* out = premultiplied.ptr<uint8_t>(y);
        // Mask rows follow each other without gaps, whereas image rows may be padded and have to
        // be fetched one by one.
        const uint8_t* m = mask.data() + size_t(y) * size_t(maskSize.width());
        for (int x = 0; x < faceBytes.width(); ++x) {
            // Multiplying by alpha before the scaling keeps the colour of transparent pixels from
            // bleeding into the visible edge. Adding 127 rounds to the nearest value: 200 at alpha
            // 134 gives (26800 + 127) / 255 = 105.
            const unsigned a = m[x];
            for (int c = 0; c < 3; ++c)
                out[4 * x + c] = uint8_t((in[4 * x + c] * a + 127) / 255);
            out[4 * x + 3] = uint8_t(a);
        }
    }
    cv::Mat scaled;
    if (premultiplied.size() == cv::Size(rect.width(), rect.height()))
        scaled = premultiplied;
    else
        cv::resize(premultiplied, scaled, cv::Size(rect.width(), rect.height()), 0, 0, cv::INTER_LANCZOS4);

    // Premultiplied blend of the scaled face over the region: F + (1 - Fa) B, per byte.
    for (int y = 0; y < rect.height(); ++y) {
        const uint8_t* f = scaled.ptr<uint8_t>(y);
        uint8_t* b = result.scanLine(rect.y() + y) + 4 * size_t(rect.x());
        for (int x = 0; x < rect.width(); ++x) {
            const unsigned keep = 255u - f[4 * x + 3];
            for (int c = 0; c < 4; ++c) {
                // Applied to the alpha byte as well, so an opaque frame stays opaque: 134 + 121 =
                // 255. Lanczos scaling can overshoot and leave a colour above its alpha, as with
                // 250 at alpha 240 over 255: the sum is 265, which would wrap to 9 without the
                // limit in the next line.
                const unsigned value = f[4 * x + c] + (keep * b[4 * x + c] + 127) / 255;
                b[4 * x + c] = uint8_t(std::min(value, 255u));
            }
        }
    }
    return result;
}

// The features and the mask are built from constants initialised here too, so the class must
// declare both constants members before them; members are initialised in order of declaration.
Wav2LipInference::Wav2LipInference(QString videoDirectory, std::shared_ptr<platform::ml::InferenceSession> session,
    platform::ml::ModelManifest manifest, bool isOriginal)
    : m_videoDirectory(std::move(videoDirectory))
    , m_session(std::move(session))
    , m_manifest(std::move(manifest))
    , m_modelConstants(isOriginal ? ModelConstants::original() : ModelConstants::hd())
    , m_audioConstants(isOriginal ? AudioConstants::original() : AudioConstants::hd())
    , m_features(m_audioConstants)
    , m_alphaMask(makeAlphaMask(m_modelConstants.input_width, m_modelConstants.input_height))
{
}

platform::Result<std::unique_ptr<Wav2LipInference>> Wav2LipInference::create(QString videoDirectory,
    std::shared_ptr<platform::ml::InferenceSession> session, platform::ml::ModelManifest manifest, bool isOriginal)
{
    if (!session)
        return inferenceError(4, QStringLiteral("No lip-sync model session."));
    const ModelConstants constants = isOriginal ? ModelConstants::original() : ModelConstants::hd();
    // The mask is laid over the model's face row by row, so the face size must be the variant's.
    for (const char* name : { "face_image", "mask_image" }) {
        // The shape is read as batch, channels, height, width, the layout predictFace passes to
        // the session. Only the rank and the last two sizes are compared.
        const auto& inputs = session->inputs();
        const auto input = std::find_if(inputs.begin(), inputs.end(), [&](const auto& d) { return d.name == name; });
        if (input == inputs.end() || input->shape.size() != 4 || input->shape[2] != constants.input_height
            || input->shape[3] != constants.input_width)
            return inferenceError(5,
                QStringLiteral("The lip-sync model's input \"%1\" is not %2 x %3.")
                    .arg(QLatin1String(name))
                    .arg(constants.input_width)
                    .arg(constants.input_height));
    }
    return std::unique_ptr<Wav2LipInference>(
        new Wav2LipInference(std::move(videoDirectory), std::move(session), std::move(manifest), isOriginal));
}

platform::Result<std::unique_ptr<Wav2LipInference>> Wav2LipInference::open(QString videoDirectory,
    const platform::ml::ModelStore& store, bool isOriginal, const platform::ml::SessionOptions& options)
{
    auto file = store.resolve(isOriginal ? originalModelName : hdModelName);
    if (!file)
        return file.error();
    auto session = platform::ml::open(file.value(), options);
    if (!session)
        return session.error();
    // The manifest comes from the same resolved file as the session, since faceFromOutput undoes
    // the scaling with its mean, std and channel order.
    return create(std::move(videoDirectory), std::move(session.value()), file.value().manifest, isOriginal);
}

QImage Wav2LipInference::faceFromOutput(std::span<const float> values) const
{
    const int width = int(m_modelConstants.input_width);
    const int height = int(m_modelConstants.input_height);
    const size_t plane = size_t(width) * size_t(height);
    const bool bgr = m_manifest.channelOrder == "BGR";
    QImage face(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(face.scanLine(y));
        for (int x = 0; x < width; ++x) {
            int rgb[3];
            for (int c = 0; c < 3; ++c) {
                // The inverse of the input scaling: value = (pixel * scale - mean) / std.
                const double value = values[size_t(c) * plane + size_t(y) * size_t(width) + size_t(x)];
                const double pixel
                    = (value * m_manifest.std[size_t(c)] + m_manifest.mean[size_t(c)]) / m_manifest.pixelScale;
                rgb[c] = int(std::clamp(std::lround(pixel), 0L, 255L));
            }
            // For a BGR model plane 0 is blue, so the outer channels are swapped; mean and std
            // above stay indexed by plane. qRgb sets alpha to opaque.
            line[x] = bgr ? qRgb(rgb[2], rgb[1], rgb[0]) : qRgb(rgb[0], rgb[1], rgb[2]);
        }
    }
    return face;
}

platform::Result<void> Wav2LipInference::melInput(std::span<const float> audio)
{
    m_mels.resize(size_t(m_audioConstants.n_mels * m_audioConstants.mel_step_size));
    return m_features.melChunk(audio, m_mels, 0);
}

// Builds the names under which Wav2LipCacheProcessor stores its crops, so frameIndex is a crop
// number, which differs from the position in the video when leading frames had no face.
platform::Result<std::vector<float>> Wav2LipInference::cropInput(
    const char* input, const char* crop, int64_t frameIndex) const
{
    const QString file = QStringLiteral("%1/%2_%3.png").arg(m_videoDirectory).arg(frameIndex).arg(QLatin1String(crop));
    return platform::ml::inputFeatureValue(*m_session, m_manifest, input, file);
}

platform::Result<QImage> Wav2LipInference::predictFace(
    std::span<const float> audio, int64_t frameIndex, bool logsTimings)
{
    StepTimer timer(logsTimings);
    if (auto chunk = melInput(audio); !chunk)
        return chunk.error();
    // Read before step() restarts the clock; the audio time is added to the image time further
    // down.
    const double mel = timer.stepMilliseconds();
    timer.step("input audio prepared");

    auto face = cropInput("face_image", "face", frameIndex);
    if (!face)
        return face.error();
    auto mask = cropInput("mask_image", "mask", frameIndex);
    if (!mask)
        return mask.error();
    m_timings.features = mel + timer.stepMilliseconds();
    timer.step("input images prepared");

    const int64_t w = m_modelConstants.input_width;
    const int64_t h = m_modelConstants.input_height;
    // Sized to the full output before the run, because the result is read back from this buffer
    // through the tensor that refers to it.
    m_output.assign(size_t(3 * w * h), 0.0f);
    const platform::ml::Tensor inputs[] = {
        { "mels", m_mels, { 1, 1, m_audioConstants.n_mels, m_audioConstants.mel_step_size } },
        { "face_image", face.value(), { 1, 3, h, w } },
        { "mask_image", mask.value(), { 1, 3, h, w } },
    };
    platform::ml::Tensor outputs[] = { { "output", m_output, { 1, 3, h, w } } };
    auto run = m_session->run(inputs, outputs);
    if (!run)
        return run.error();
    // Taken before the output is decoded, so that the conversion counts as composing in
    // predictFrame.
    m_timings.model = timer.stepMilliseconds();
    timer.step("face predicted");
    return faceFromOutput(m_output);
}

platform::Result<QImage> Wav2LipInference::predictFrame(
    std::span<const float> audio, const QImage& frame, const QRectF& faceRect, int64_t frameIndex, bool logsTimings)
{
    StepTimer timer(logsTimings);
    QElapsedTimer whole;
    whole.start();
    // The rectangle is checked before the model runs: a frame that cannot take the face costs nothing.
    const QRect rect = roundedRect(faceRect);
    if (auto error = rectOutsideFrame(rect, frame.size()))
        return *error;
    auto face = predictFace(audio, frameIndex, logsTimings);
    if (!face)
        return face.error();
    // Drops the time spent in predictFace, which would otherwise appear in the "frame composed"
    // line.
    timer.restartStep();
    auto composed = composeFrame(frame, face.value(), rect);
    // The rest: the face out of the model's tensor and the blend.
    m_timings.compose = double(whole.nsecsElapsed()) / 1e6 - m_timings.features - m_timings.model;
    // predictFace wrote the first three steps.
    timer.step("frame composed");
    timer.total();
    return composed;
}

platform::Result<QImage> Wav2LipInference::composeFrame(
    const QImage& frame, const QImage& face, const QRect& rect) const
{
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    return kalvo::composeFrame(
        frame, face, rect, m_alphaMask, QSize(int(m_modelConstants.input_width), int(m_modelConstants.input_height)));
}

// Results and errors are dropped on purpose, so a missing first crop does no harm here. It
// overwrites the mel and output buffers and must not run alongside a prediction.
void Wav2LipInference::warmSteps()
{
    const std::vector<float> silence(size_t(m_audioConstants.samplesRead()), 0.0f);
    (void)melInput(silence);
    (void)cropInput("face_image", "face", 0);
    (void)cropInput("mask_image", "mask", 0);
    const int width = int(m_modelConstants.input_width);
    const int height = int(m_modelConstants.input_height);
    m_output.assign(size_t(3 * width * height), 0.0f);
    // A face is scaled to its place in the frame, here to about 384 pixels wide as in a window: a
    // scaling that large is split over the image library's threads, which start on the first such.
    const int scale = std::max(1, (384 + width - 1) / width);
    QImage frame(scale * width, scale * height, QImage::Format_RGB32);
    frame.fill(Qt::black);
    (void)composeFrame(frame, faceFromOutput(m_output), frame.rect());
}

platform::Result<void> Wav2LipInference::copyAlphaMask(QImage& plane) const
{
    const int width = int(m_modelConstants.input_width);
    const int height = int(m_modelConstants.input_height);
    // Format and size must match exactly, since the copy below moves width bytes per row for
    // height rows; a null image is rejected here as well.
    if (plane.format() != QImage::Format_Grayscale8 || plane.width() != width || plane.height() != height)
        return inferenceError(
            6, QStringLiteral("The alpha plane must be an 8-bit %1 x %2 image.").arg(width).arg(height));
    // Copied row by row because QImage pads its rows to four bytes while the mask is stored
    // without gaps.
    for (int y = 0; y < height; ++y)
        std::copy_n(m_alphaMask.data() + size_t(y) * size_t(width), width, plane.scanLine(y));
    return {};
}

} // namespace kalvo

#pragma once

#include "KalvoCompanion/avatar/AudioConstants.h"
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"
#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kalvo {

// The lip-sync model's face size and frame rates of one model variant.
struct ModelConstants {
    int64_t input_width = 96;
    int64_t input_height = 96;
    float fps = 25;
    float mel_idx_multiplier = 3.2f;

    static ModelConstants original() { return ModelConstants {}; }
    static ModelConstants hd() { return ModelConstants { 192, 288, 25, 4.0f }; }
};

// The model names the two variants are stored under.
inline constexpr const char* originalModelName = "Wav2LipOriginal";
inline constexpr const char* hdModelName = "Wav2LipHD_f16";

// The feathering window of the blending mask along one side of n pixels: 0 at i = 0, rising
// smoothly over the outer sixth, 1 in the middle.
float alphaMaskWindow(int64_t i, int64_t n);
// height rows x width columns, row-major: floor(255 * v(y) * h(x)).
std::vector<uint8_t> makeAlphaMask(int64_t width, int64_t height);

// A face rectangle from its dictionary form ("X", "Y", "Width", "Height", in frame pixels, Y from
// the top); nothing when a key is missing or not a number.
std::optional<QRectF> faceRect(const QVariantMap& dictionary);
// Whole pixels, each value rounded half away from zero.
QRect roundedRect(const QRectF& rect);

// Blends `face` over `rect` of `frame` through `mask` (maskSize pixels, one byte each):
// m * F + (1 - m) * B inside the rectangle, the frame's own bytes outside. The frame keeps its
// byte order (BGRA or RGBA); other formats are converted to ARGB32 first. A rectangle that is
// empty or not wholly inside the frame is refused.
platform::Result<QImage> composeFrame(
    const QImage& frame, const QImage& face, const QRect& rect, std::span<const uint8_t> mask, QSize maskSize);

// Where the last predicted frame's time went, in milliseconds.
struct PredictionTimings {
    double features = 0; // mel chunk and the crop inputs
    double model = 0;
    double compose = 0; // blend into the frame (and any scaling the caller asked for)
};

// Re-synthesises the mouth of one avatar frame from 300 ms of speech: mel chunk, the frame's
// prepared face and mask crops from the cache folder, the model, then the feathered blend back
// into the frame. One thread at a time.
class Wav2LipInference {
public:
    // Over an opened session of the variant's model (for example one the model manager keeps), whose
    // face inputs must have the variant's size. The session is used from the caller's thread only.
    static platform::Result<std::unique_ptr<Wav2LipInference>> create(QString videoDirectory,
        std::shared_ptr<platform::ml::InferenceSession> session, platform::ml::ModelManifest manifest, bool isOriginal);
    // Finds the variant's model by name in `store` and opens it.
    static platform::Result<std::unique_ptr<Wav2LipInference>> open(QString videoDirectory,
        const platform::ml::ModelStore& store, bool isOriginal, const platform::ml::SessionOptions& options = {});

    const QString& videoDirectory() const { return m_videoDirectory; }
    const ModelConstants& modelConstants() const { return m_modelConstants; }
    const AudioConstants& audioConstants() const { return m_audioConstants; }
    const std::vector<uint8_t>& alpha_mask() const { return m_alphaMask; }
    platform::ml::InferenceSession& session() { return *m_session; }

    // `audio`: 16 kHz mono from this frame's audio position (4800 samples make a window);
    // `frameIndex` names the crop files ("<n>_face.png", "<n>_mask.png"). With `logsTimings`, the
    // duration of each step goes to standard output.
    platform::Result<QImage> predictFrame(std::span<const float> audio, const QImage& frame, const QRectF& faceRect,
        int64_t frameIndex, bool logsTimings = false);
    // The model's face alone (input size, RGB32), for callers that compose elsewhere.
    platform::Result<QImage> predictFace(std::span<const float> audio, int64_t frameIndex, bool logsTimings = false);

    platform::Result<QImage> composeFrame(const QImage& frame, const QImage& face, const QRect& rect) const;
    // Takes every step of a frame but the model once (the audio's features, the first crop's inputs,
    // the face out of the model's tensor, its blend into a frame), on silence and a blank frame: the
    // first frames of an answer would otherwise pay for their buffers and for the decoders' and the
    // blend's first use. What fails here is left for a frame to report.
    void warmSteps();
    // Fills a one-byte-per-pixel image of the face's size with the mask.
    platform::Result<void> copyAlphaMask(QImage& plane) const;

    const PredictionTimings& lastTimings() const { return m_timings; }

private:
    Wav2LipInference(QString videoDirectory, std::shared_ptr<platform::ml::InferenceSession> session,
        platform::ml::ModelManifest manifest, bool isOriginal);
    QImage faceFromOutput(std::span<const float> values) const;
    // The model's audio input from `audio`, into m_mels.
    platform::Result<void> melInput(std::span<const float> audio);
    // The model's `input` from the crop file "<frameIndex>_<crop>.png".
    platform::Result<std::vector<float>> cropInput(const char* input, const char* crop, int64_t frameIndex) const;

    QString m_videoDirectory;
    std::shared_ptr<platform::ml::InferenceSession> m_session;
    platform::ml::ModelManifest m_manifest;
    ModelConstants m_modelConstants;
    AudioConstants m_audioConstants;
    AudioFeatureExtractor m_features;
    std::vector<uint8_t> m_alphaMask;
    std::vector<float> m_mels;
    std::vector<float> m_output;
    PredictionTimings m_timings;
};

} // namespace kalvo

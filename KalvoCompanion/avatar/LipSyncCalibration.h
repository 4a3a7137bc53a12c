#pragma once

#include "platform/core/Error.h"
#include "platform/ml/ModelFile.h"

#include <QString>

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kalvo {

// 16 kHz mono samples of a WAV file: 8/16/24/32-bit integer or 32-bit float PCM, any rate; the
// channels are averaged.
platform::Result<std::vector<float>> readSpeechWav(const QString& path);
// The same from a WAV file's bytes; `name` names it in messages.
platform::Result<std::vector<float>> decodeSpeechWav(const QByteArray& bytes, const QString& name);
// espeak-ng speaking `text`, at 16 kHz.
platform::Result<std::vector<float>> spokenSpeech(const QString& text);
// A few sentences with most of English's mouth shapes, for calibrating without a recording.
QString calibrationText();

struct LipSyncCalibrationOptions {
    // The int8 faces must come this close to fp32's on the held-out windows (8-bit pixels).
    double minimumPsnr = 30;
    // Speech windows used, spread evenly over the speech; every fourth one is held out.
    int windows = 96;
    int threads = 0; // 0: the cores this process may run on
};

struct LipSyncCalibrationResult {
    std::map<std::string, std::pair<float, float>> ranges;
    double psnr = 0; // over all held-out windows
    double worstPsnr = 0; // of the worst held-out window
    int calibrationWindows = 0;
    int heldOutWindows = 0;
    int crops = 0;
    bool passed = false; // psnr >= the options' minimum
};

// Runs the model in fp32 over the speech's 300 ms windows at 25 frames a second, each paired with
// a face crop of `cropFolder` ("<n>_face.png", "<n>_mask.png", as a prepared cache holds them) the
// way playback pairs them, and takes the activation ranges of three windows in four. Then the
// held-out windows run in int8 with those ranges and their faces are compared with fp32's.
// Errors: a model that does not open or does not lower to int8, no crops, too little speech.
platform::Result<LipSyncCalibrationResult> calibrateLipSync(const platform::ml::ModelFile& model,
    const QString& cropFolder, std::span<const float> speech, const LipSyncCalibrationOptions& options = {});

// The crop folder of a prepared cache for this model's face size (the cache folder's "wav2lip" or
// "wav2lip_hd"), or `folder` itself when it holds crops.
QString lipSyncCropFolder(const QString& folder, const platform::ml::ModelFile& model);

} // namespace kalvo

#pragma once

#include <cstdint>

namespace kalvo {

// The feature parameters the lip-sync models were trained with; every value is part of the
// contract with the model.
struct AudioConstants {
    int64_t sample_rate = 16000;
    int64_t n_fft = 512;
    int64_t n_mels = 80;
    int64_t mel_step_size = 16;
    int64_t hop_length = 200;
    float preemphasis = 0.97f;
    double ref_level_db = 20.0;
    double min_level_db = -100.0;
    bool signal_normalization = true;
    bool allow_clipping_in_norm = true;
    bool symmetric_mels = true;
    double max_abs_value = 4.0;

    // The 96x96 model: 80 spectrogram frames per second, 16 per chunk.
    static AudioConstants original() { return AudioConstants {}; }
    // The 192x288 model: 100 spectrogram frames per second, 28 per chunk.
    static AudioConstants hd()
    {
        AudioConstants constants;
        constants.mel_step_size = 28;
        constants.hop_length = 160;
        return constants;
    }

    // Spectrogram frames per video frame at 25 fps: 3.2 or 4.0.
    float melIndexMultiplier() const { return float(sample_rate) / float(hop_length) / 25.0f; }
    // Spectrogram frames for n samples: 1 + (n + 1) / hop (the pre-emphasised signal has n + 1).
    int64_t spectrogramFrames(int64_t samples) const { return 1 + (samples + 1) / hop_length; }
    // Samples at the start of a window that the chunk of its first video frame depends on: the
    // last spectrogram frame of the chunk reaches half an FFT past its centre. What follows them
    // may still be unknown when the frame is made (3256 of 4800 for the original model).
    int64_t samplesRead() const { return (mel_step_size - 1) * hop_length + n_fft / 2; }
};

} // namespace kalvo

/*
 * Keeps the process-wide pair of lip-sync sessions behind one mutex and times a model on blank
 * input. The accessors hand out shared pointers, so a caller's session stays alive after the
 * manager drops or replaces it. A finished HD load is timed first, then published with its
 * measured speed while the original is let go; a failed or null one changes nothing here.
 */
#include "KalvoCompanion/avatar/Wav2LipModelManager.h"

#include "KalvoCompanion/avatar/AudioConstants.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace kalvo {

Wav2LipModelManager& Wav2LipModelManager::shared()
{
    static Wav2LipModelManager manager;
    return manager;
}

SharedSession Wav2LipModelManager::originalModel() const
{
    std::lock_guard lock(m_mutex);
    return m_originalModel;
}

void Wav2LipModelManager::setOriginalModel(SharedSession model)
{
    std::lock_guard lock(m_mutex);
    m_originalModel = std::move(model);
}

SharedSession Wav2LipModelManager::hdModel() const
{
    std::lock_guard lock(m_mutex);
    return m_hdModel;
}

void Wav2LipModelManager::setHdModel(SharedSession model)
{
    std::lock_guard lock(m_mutex);
    m_hdModel = std::move(model);
}

double Wav2LipModelManager::hdSecondsPerFrame() const
{
    std::lock_guard lock(m_mutex);
    return m_hdSecondsPerFrame;
}

void Wav2LipModelManager::hdModelLoaded(platform::Result<SharedSession> result,
    const std::function<void(const platform::Result<SharedSession>&)>& completion)
{
    if (result.ok() && result.value()) {
        // Warmed up before anyone sees it, outside the lock.
        const double seconds = warmUp(*result.value(), false);
        // One lock covers the three writes, so a thread that gets this model from hdModel() also
        // reads its speed, not the earlier 0.
        std::lock_guard lock(m_mutex);
        m_hdModel = result.value();
        m_hdSecondsPerFrame = seconds;
        m_originalModel.reset();
    }
    // The lock ended with the block above, so the callback may call the accessors; the mutex is
    // not recursive and would deadlock otherwise.
    if (completion)
        completion(result);
}

double Wav2LipModelManager::warmUp(platform::ml::InferenceSession& model, bool isOriginal, int runs)
{
    const ModelConstants constants = isOriginal ? ModelConstants::original() : ModelConstants::hd();
    const AudioConstants audio = isOriginal ? AudioConstants::original() : AudioConstants::hd();
    const int64_t w = constants.input_width;
    const int64_t h = constants.input_height;
    std::vector<float> mels(size_t(audio.n_mels * audio.mel_step_size), 0.0f);
    // Three channels of height by width: 3 * 96 * 96 = 27648 floats for the original, 3 * 192 *
    // 288 = 165888 for HD.
    std::vector<float> face(size_t(3 * w * h), 0.0f);
    std::vector<float> mask(face.size(), 0.0f);
    std::vector<float> output(face.size(), 0.0f);
    const platform::ml::Tensor inputs[] = {
        { "mels", mels, { 1, 1, audio.n_mels, audio.mel_step_size } },
        { "face_image", face, { 1, 3, h, w } },
        { "mask_image", mask, { 1, 3, h, w } },
    };
    platform::ml::Tensor outputs[] = { { "output", output, { 1, 3, h, w } } };
    std::vector<double> seconds;
    // At least one run even for zero or negative `runs`, so the median below has an element to
    // read.
    for (int i = 0; i < std::max(runs, 1); ++i) {
        const auto start = std::chrono::steady_clock::now();
        (void)model.run(inputs, outputs);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Three runs of 0.9, 0.2 and 0.3 s give index 1 and so 0.3 s: a slow first run does not skew
    // the figure. An even count takes the upper of the two middle values.
    std::nth_element(seconds.begin(), seconds.begin() + long(seconds.size() / 2), seconds.end());
    return seconds[seconds.size() / 2];
}

} // namespace kalvo

#pragma once

#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"

#include <functional>
#include <memory>
#include <mutex>

namespace kalvo {

using SharedSession = std::shared_ptr<platform::ml::InferenceSession>;

// The process's loaded lip-sync models. Players take the HD model when it is there. The
// fields are set from whatever thread a load finishes on, hence the lock.
class Wav2LipModelManager {
public:
    static Wav2LipModelManager& shared();

    SharedSession originalModel() const;
    void setOriginalModel(SharedSession model);
    SharedSession hdModel() const;
    void setHdModel(SharedSession model);
    // Median seconds of the warm-up runs of the HD model; 0 before it arrived.
    double hdSecondsPerFrame() const;

    // The result of an HD model load: on success the model is warmed up, kept and the original
    // model released; `completion` gets the same result in every case.
    void hdModelLoaded(platform::Result<SharedSession> result,
        const std::function<void(const platform::Result<SharedSession>&)>& completion);

    // Runs the model on zeros of its variant's shapes `runs` times; returns the median seconds
    // per run (errors are ignored: the first real frame reports them).
    static double warmUp(platform::ml::InferenceSession& model, bool isOriginal, int runs = 3);

private:
    mutable std::mutex m_mutex;
    SharedSession m_originalModel;
    SharedSession m_hdModel;
    double m_hdSecondsPerFrame = 0;
};

} // namespace kalvo

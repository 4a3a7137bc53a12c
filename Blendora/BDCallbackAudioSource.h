#pragma once

#include "BDPullAudioSource.h"

#include <memory>
#include <optional>

class BDCallbackAudioSource;

// Both operations are optional: the defaults stand for "not implemented".
class BD_EXPORT BDCallbackAudioSourceDelegate {
public:
    virtual ~BDCallbackAudioSourceDelegate() = default;
    virtual std::optional<bool> callbackAudioSourceMoreDataAvailableToPull(BDCallbackAudioSource*)
    {
        return std::nullopt;
    }
    // Returns false when not implemented.
    virtual bool callbackAudioSourceFillAudioBuffer(BDCallbackAudioSource*, BDAudioBuffer*, uint64_t) { return false; }
};

// A source filled by its delegate (held weakly).
class BD_EXPORT BDCallbackAudioSource : public BDPullAudioSource {
public:
    using BDPullAudioSource::BDPullAudioSource;
    static std::shared_ptr<BDCallbackAudioSource> create(const AudioStreamBasicDescription& format);

    std::shared_ptr<BDCallbackAudioSourceDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<BDCallbackAudioSourceDelegate>& delegate);

    bool moreDataAvailableToPull() override;
    void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples) override;

private:
    mutable std::mutex m_delegateLock;
    std::weak_ptr<BDCallbackAudioSourceDelegate> m_delegate;
};

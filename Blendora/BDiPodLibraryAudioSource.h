#pragma once

#include "BDDecodedAudioCursor.h"
#include "BDPullAudioSource.h"

#include <memory>
#include <mutex>
#include <string>

// Decodes a media file's first audio track by URL. Pulls, seeks and resets are serialised by
// the source's lock; the position is the time of the audio delivered so far.
class BD_EXPORT BDiPodLibraryAudioSource : public BDPullAudioSource {
public:
    BDiPodLibraryAudioSource(const std::string& url, const AudioStreamBasicDescription& format);
    ~BDiPodLibraryAudioSource() override;
    // Null when the media cannot be read, and for "ipod-library" URLs (no media library here).
    static std::shared_ptr<BDiPodLibraryAudioSource> create(
        const std::string& url, const AudioStreamBasicDescription& format);

    bool moreDataAvailableToPull() override;
    void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples) override;
    void reset() override;
    CMTime mediaDuration() const override;
    CMTime mediaPlaybackPosition() const override;
    // A time at or past the end starts 50 ms before the end.
    void setMediaPlaybackPosition(CMTime position) override;

private:
    bool createAssetReaderAndPrepareForPlayback();
    void cleanupReader();
    void setPosition(CMTime position);

    std::string url;
    std::string m_path;
    CMTime m_assetDuration;
    bool m_hasAudioTrack = false;
    std::recursive_mutex audioProccessingLock;
    BDDecodedAudioCursor assetReaderAudioOutput;
    std::atomic<bool> moreAudioDataIsAvailable { false };
    mutable std::mutex m_positionLock;
    CMTime currentAudioBasedTime = CMTime::zero();
};

#pragma once

#include "BDDecodedAudioCursor.h"
#include "BDPullAudioSource.h"

#include <atomic>
#include <memory>
#include <string>

// Plays a local audio file, decoded and converted to the source's format. A file that cannot be
// opened gives a silent source without data.
class BD_EXPORT BDAudioFileSource : public BDPullAudioSource {
public:
    // `url` is a path or a "file" URL.
    BDAudioFileSource(const std::string& url, const AudioStreamBasicDescription& format);
    ~BDAudioFileSource() override;
    static std::shared_ptr<BDAudioFileSource> create(const std::string& url, const AudioStreamBasicDescription& format);

    bool moreDataAvailableToPull() override;
    void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples) override;
    void reset() override;
    CMTime mediaDuration() const override;
    CMTime mediaPlaybackPosition() const override;
    void setMediaPlaybackPosition(CMTime position) override;

private:
    BDDecodedAudioCursor audioFile;
    std::string m_path;
    int64_t m_fileLengthFrames = 0;
    double m_fileSampleRate = 0;
    std::atomic<int64_t> m_framePosition { 0 };
    std::atomic<bool> eofReached { false };
};

// Local path of a "file" URL or of a plain path; empty for any other scheme.
std::string BDLocalPathForURL(const std::string& url);

/*
 * Feeds a decoded local file to whoever pulls audio, and tracks the playback position and the end
 * of the file. The constructor resolves the path, probes the file for audio and opens the cursor;
 * if any of that fails the cursor stays closed, and pulls then give muted buffers. Each pull reads
 * on from the cursor, advances the frame position and notifies observers. Rewinding and seeking
 * move the cursor and clear the end flag, so data becomes available again.
 */
#include "BDAudioFileSource.h"

#include "platform/engine/MediaDecoder.h"

#include <algorithm>
#include <cctype>

namespace {

// About 38 years: far beyond any file, and within a frame count at any supported rate.
constexpr double kFarPastAnyFileSeconds = 1.2e9;

} // namespace

std::string BDLocalPathForURL(const std::string& url)
{
    const std::string prefix = "file://";
    if (url.rfind(prefix, 0) == 0) {
        std::string path;
        const std::string rest = url.substr(prefix.size());
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(rest[i + 1]) && std::isxdigit(rest[i + 2])) {
                path += char(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                path += rest[i];
            }
        }
        return path;
    }
    // The second test catches a scheme that may come without "://".
    if (url.find("://") != std::string::npos || url.rfind("ipod-library:", 0) == 0)
        return {};
    return url;
}

BDAudioFileSource::BDAudioFileSource(const std::string& url, const AudioStreamBasicDescription& format)
    : BDPullAudioSource(format)
    , m_path(BDLocalPathForURL(url))
{
    // The decoder writes frames of the format as given: only a supported one is decoded to.
    if (m_path.empty() || !BDAudioBuffer::isFormatSupported(&format))
        return;
    if (auto probe = platform::probeMedia(m_path); probe && probe->hasAudio) {
        m_fileLengthFrames = probe->audioLengthFrames;
        m_fileSampleRate = probe->audioSampleRate;
        audioFile.open(m_path, format);
    }
}

BDAudioFileSource::~BDAudioFileSource() = default;

std::shared_ptr<BDAudioFileSource> BDAudioFileSource::create(
    const std::string& url, const AudioStreamBasicDescription& format)
{
    if (!BDAudioBuffer::isFormatSupported(&format))
        return nullptr;
    return std::make_shared<BDAudioFileSource>(url, format);
}

bool BDAudioFileSource::moreDataAvailableToPull()
{
    return audioFile.isOpen() && !eofReached.load();
}

void BDAudioFileSource::fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples)
{
    if (!buffer)
        return;
    const bool before = moreDataAvailableToPull();
    if (paused() || !audioFile.isOpen()) {
        buffer->mute();
    } else {
        const uint64_t n = std::min(numberOfSamples, buffer->currentSamplesCount());
        const uint64_t read = audioFile.read(buffer, 0, n);
        // Only a read of no frames marks the end, so after a short last read the flag is set by
        // the next pull. A request for zero samples must not count as the end.
        if (n > 0 && read == 0)
            eofReached = true;
        m_framePosition += int64_t(read);
    }
    // Rewinds before availability is sampled again, so observers see no change when a loop wraps
    // around.
    if (looped() && !moreDataAvailableToPull())
        reset();
    const bool after = moreDataAvailableToPull();
    if (before != after) {
        willChangeValueForKey("moreDataAvailableToPull");
        didChangeValueForKey("moreDataAvailableToPull");
    }
    m_audioLevelMeter->updateLevelWithAudioBuffer(buffer);
    willChangeValueForKey("mediaPlaybackPosition");
    didChangeValueForKey("mediaPlaybackPosition");
}

void BDAudioFileSource::reset()
{
    eofReached = false;
    if (audioFile.isOpen()) {
        // Reopen rather than seek: a fresh decoder starts exactly at frame 0.
        audioFile.open(m_path, m_audioFormat);
    }
    m_framePosition = 0;
}

CMTime BDAudioFileSource::mediaDuration() const
{
    if (!audioFile.isOpen())
        return CMTime::invalid();
    // Counted in the file's own frames and rate: 441000 frames at 44100 is 10 seconds. The
    // playback position below counts frames at the source's output rate instead, so compare the
    // two as times, not as raw values.
    return CMTime::make(m_fileLengthFrames, int32_t(m_fileSampleRate));
}

CMTime BDAudioFileSource::mediaPlaybackPosition() const
{
    return CMTime::make(m_framePosition.load(), int32_t(m_audioFormat.mSampleRate));
}

void BDAudioFileSource::setMediaPlaybackPosition(CMTime position)
{
    if (!audioFile.isOpen() || !position.isNumeric())
        return;
    // Clamped before the conversion: a time far past any file has no frame number.
    const double seconds = std::clamp(position.seconds(), 0.0, kFarPastAnyFileSeconds);
    const int64_t frame = int64_t(seconds * m_audioFormat.mSampleRate);
    // The position and the end flag change only when the seek succeeds. For example, 1.5 seconds
    // at 48000 seeks to frame 72000.
    if (audioFile.seek(CMTime::make(frame, int32_t(m_audioFormat.mSampleRate)))) {
        m_framePosition = frame;
        eofReached = false; // a position inside the file has data again
    }
}

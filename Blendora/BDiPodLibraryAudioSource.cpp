/*
 * Serves the audio of a media file to callers that pull it: a decoding cursor is opened and primed
 * with its first buffer, and each pull then reads from it. Opening, pulling, seeking and resetting
 * share one recursive lock, while the flag for remaining data is atomic and the position has a
 * small lock of its own, so both can be read without waiting for a decode. Seeks and resets close
 * the cursor and open it again.
 */
#include "BDiPodLibraryAudioSource.h"

#include "BDAudioFileSource.h"
#include "platform/engine/MediaDecoder.h"

#include <algorithm>

BDiPodLibraryAudioSource::BDiPodLibraryAudioSource(const std::string& url, const AudioStreamBasicDescription& format)
    : BDPullAudioSource(format)
    , url(url)
    , m_path(BDLocalPathForURL(url))
{
}

BDiPodLibraryAudioSource::~BDiPodLibraryAudioSource() = default;

std::shared_ptr<BDiPodLibraryAudioSource> BDiPodLibraryAudioSource::create(
    const std::string& url, const AudioStreamBasicDescription& format)
{
    if (!BDAudioBuffer::isFormatSupported(&format))
        return nullptr;
    auto source = std::make_shared<BDiPodLibraryAudioSource>(url, format);
    if (source->m_path.empty())
        return nullptr;
    auto probe = platform::probeMedia(source->m_path);
    if (!probe)
        return nullptr;
    source->m_assetDuration = probe->duration;
    source->m_hasAudioTrack = probe->hasAudio;
    std::lock_guard lock(source->audioProccessingLock);
    if (!source->createAssetReaderAndPrepareForPlayback())
        return nullptr;
    return source;
}

// Callers hold audioProccessingLock. Decoding one buffer ahead lets moreDataAvailableToPull answer
// correctly before the first pull.
bool BDiPodLibraryAudioSource::createAssetReaderAndPrepareForPlayback()
{
    // An asset without audio track has a reader without output: no data, and no failure.
    if (!m_hasAudioTrack)
        return true;
    if (!assetReaderAudioOutput.open(m_path, m_audioFormat)) {
        moreAudioDataIsAvailable = false;
        return false;
    }
    moreAudioDataIsAvailable = assetReaderAudioOutput.decodeNextAudioBuffer();
    return true;
}

void BDiPodLibraryAudioSource::cleanupReader()
{
    assetReaderAudioOutput.close();
}

void BDiPodLibraryAudioSource::setPosition(CMTime position)
{
    willChangeValueForKey("mediaPlaybackPosition");
    {
        // Held for the assignment only: the lock is not recursive, so an observer reading the
        // position during either notice would otherwise deadlock.
        std::lock_guard lock(m_positionLock);
        currentAudioBasedTime = position;
    }
    didChangeValueForKey("mediaPlaybackPosition");
}

bool BDiPodLibraryAudioSource::moreDataAvailableToPull()
{
    return moreAudioDataIsAvailable.load();
}

void BDiPodLibraryAudioSource::fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples)
{
    if (!buffer)
        return;
    // Muted before the pause check, so a paused or drained source still hands back a muted buffer
    // instead of old content.
    buffer->mute();
    if (paused())
        return;
    const bool before = moreDataAvailableToPull();
    bool restart = false;
    {
        std::lock_guard lock(audioProccessingLock);
        if (assetReaderAudioOutput.isOpen() && numberOfSamples > 0 && moreAudioDataIsAvailable) {
            // Bounded by what the buffer holds: a pull of 1024 into a buffer of 512 samples reads
            // 512.
            const uint64_t n = std::min(numberOfSamples, buffer->currentSamplesCount());
            assetReaderAudioOutput.read(buffer, 0, n);
            moreAudioDataIsAvailable = assetReaderAudioOutput.moreAudioDataIsAvailable();
        }
        m_audioLevelMeter->updateLevelWithAudioBuffer(buffer);
        const float advance = float(numberOfSamples) / float(m_audioFormat.mSampleRate);
        setPosition(mediaPlaybackPosition() + CMTime::fromSeconds(double(advance), 1000000000));
        const bool after = moreDataAvailableToPull();
        restart = !after && looped();
        if (before != after) {
            willChangeValueForKey("moreDataAvailableToPull");
            didChangeValueForKey("moreDataAvailableToPull");
        }
    }
    // Runs once the scope above has released the lock; reset takes it again itself.
    if (restart)
        reset();
}

void BDiPodLibraryAudioSource::reset()
{
    std::lock_guard lock(audioProccessingLock);
    setPosition(CMTime::zero());
    // Cleared here because reopening leaves the flag alone when there is no audio track.
    moreAudioDataIsAvailable = false;
    cleanupReader();
    createAssetReaderAndPrepareForPlayback();
}

CMTime BDiPodLibraryAudioSource::mediaDuration() const
{
    return m_assetDuration;
}

CMTime BDiPodLibraryAudioSource::mediaPlaybackPosition() const
{
    std::lock_guard lock(m_positionLock);
    return currentAudioBasedTime;
}

void BDiPodLibraryAudioSource::setMediaPlaybackPosition(CMTime position)
{
    std::lock_guard lock(audioProccessingLock);
    moreAudioDataIsAvailable = false;
    cleanupReader();
    if (!position.isNumeric() || !m_hasAudioTrack)
        return;
    double seconds = position.seconds();
    // In a 10 s asset a request for 12 s starts at 9.95 s; an asset under 50 ms gives a negative
    // time, which the clamp below raises to 0.
    if (m_assetDuration.isNumeric())
        seconds = std::min(seconds, m_assetDuration.seconds() - 0.05);
    // Clamped before the conversion: a time far past any file has no time stamp.
    seconds = std::clamp(seconds, 0.0, 1.2e9);
    if (!assetReaderAudioOutput.open(m_path, m_audioFormat))
        return;
    const int32_t scale
        = m_assetDuration.isNumeric() && m_assetDuration.timescale > 0 ? m_assetDuration.timescale : 1000000;
    // Truncates to a whole tick: 1.5 s at a timescale of 44100 is 66150. Even 1.2e9 s at the
    // largest 32-bit scale is about 2.6e18, which fits in 64 bits.
    const CMTime start = CMTime::make(int64_t(seconds * scale), scale);
    if (!assetReaderAudioOutput.seek(start))
        return;
    moreAudioDataIsAvailable = assetReaderAudioOutput.decodeNextAudioBuffer();
    const auto& first = assetReaderAudioOutput.currentAudioBuffer();
    // The position becomes the time stamp of the buffer actually decoded, which may differ from
    // the requested time, or invalid when there is none.
    setPosition(first ? first->presentationTimestamp() : CMTime::invalid());
}

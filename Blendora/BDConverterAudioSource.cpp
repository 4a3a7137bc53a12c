/*
 * Wraps another source and delivers its audio in a different format. A pull asks the wrapped
 * source for roughly as many samples as the rate ratio demands, converts them, appends the result
 * to m_pending and serves the caller from its front, so a surplus carries over to the next pull.
 * Playback state and position are read from the wrapped source; without one they come out as false
 * or zero. m_pending and m_sourceBuffer are used without a lock, so pulls and resets must not
 * overlap.
 */
#include "BDConverterAudioSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

BDConverterAudioSource::BDConverterAudioSource(
    std::shared_ptr<BDPullAudioSource> source, const AudioStreamBasicDescription& outputFormat)
    : BDPullAudioSource(outputFormat)
    , m_audioSource(std::move(source))
    , m_audioConverter(BDAudioConverter::create(outputFormat))
{
}

std::shared_ptr<BDConverterAudioSource> BDConverterAudioSource::create(
    std::shared_ptr<BDPullAudioSource> source, const AudioStreamBasicDescription& outputFormat)
{
    if (!BDAudioBuffer::isFormatSupported(&outputFormat))
        return nullptr;
    return std::make_shared<BDConverterAudioSource>(std::move(source), outputFormat);
}

AudioStreamBasicDescription BDConverterAudioSource::audioFormat() const
{
    // A zeroed format tells that there is no converter for the output format.
    return m_audioConverter ? m_audioConverter->outputFormat() : AudioStreamBasicDescription {};
}

BDAudioLevelMeter* BDConverterAudioSource::audioLevelMeter() const
{
    return m_audioSource ? m_audioSource->audioLevelMeter() : BDPullAudioSource::audioLevelMeter();
}

bool BDConverterAudioSource::paused() const
{
    return m_audioSource && m_audioSource->paused();
}

void BDConverterAudioSource::setPaused(bool paused)
{
    // The base keeps the flag too, but paused() reads the wrapped source's.
    BDPullAudioSource::setPaused(paused);
    if (m_audioSource)
        m_audioSource->setPaused(paused);
}

bool BDConverterAudioSource::looped() const
{
    return m_audioSource && m_audioSource->looped();
}

void BDConverterAudioSource::setLooped(bool looped)
{
    BDPullAudioSource::setLooped(looped);
    if (m_audioSource)
        m_audioSource->setLooped(looped);
}

void BDConverterAudioSource::takeInAccountEstimatedPlaybackLatency(double seconds)
{
    BDPullAudioSource::takeInAccountEstimatedPlaybackLatency(seconds);
    if (m_audioSource)
        m_audioSource->takeInAccountEstimatedPlaybackLatency(seconds);
}

CMTime BDConverterAudioSource::mediaDuration() const
{
    return m_audioSource ? m_audioSource->mediaDuration() : CMTime::zero();
}

CMTime BDConverterAudioSource::mediaPlaybackPosition() const
{
    return m_audioSource ? m_audioSource->mediaPlaybackPosition() : CMTime::zero();
}

void BDConverterAudioSource::setMediaPlaybackPosition(CMTime position)
{
    if (m_audioSource)
        m_audioSource->setMediaPlaybackPosition(position);
}

bool BDConverterAudioSource::moreDataAvailableToPull()
{
    return m_audioSource && m_audioSource->moreDataAvailableToPull();
}

void BDConverterAudioSource::fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples)
{
    if (!buffer || !m_audioSource || !m_audioConverter)
        return;
    const AudioStreamBasicDescription sourceFormat = m_audioSource->audioFormat();
    const AudioStreamBasicDescription outputFormat = m_audioConverter->outputFormat();
    // The pull is sized by the rate ratio: a pair of formats the converter refuses pulls nothing.
    if (!AudioStreamBasicDescriptionsEqual(&sourceFormat, &outputFormat)
        && !BDAudioConverter::canConvert(sourceFormat, outputFormat))
        return;
    const uint64_t wanted = std::min(numberOfSamples, buffer->currentSamplesCount());
    // Room for twice the request plus 16 samples, since a conversion may return more than was
    // missing.
    if (!m_pending || m_pending->maximalSamplesCount() < 2 * wanted + 16) {
        m_pending = BDAudioBuffer::create(outputFormat, 2 * wanted + 16);
        if (!m_pending)
            return;
        // Emptied, because the sample count of m_pending stands for converted samples still
        // waiting.
        m_pending->reduceBySampleNumbers(m_pending->currentSamplesCount());
    }
    // Across rates a pull of n source samples does not give n output samples: pull what the
    // ratio asks for and keep what is left over for the next pull.
    const double ratio = sourceFormat.mSampleRate / outputFormat.mSampleRate;
    // A conversion may return fewer samples than estimated, so the pull is repeated, but at most
    // four times: a converter that yields nothing must not hold up the caller.
    for (int attempt = 0; attempt < 4 && m_pending->currentSamplesCount() < wanted; ++attempt) {
        const uint64_t missing = wanted - m_pending->currentSamplesCount();
        // From 44100 to 48000 Hz, 480 missing samples take 441 source samples. At least one is
        // pulled: from 8000 to 48000 Hz a single missing sample would round to 0.
        const uint64_t pull = std::max<uint64_t>(1, uint64_t(std::llround(double(missing) * ratio)));
        if (!m_sourceBuffer || m_sourceBuffer->maximalSamplesCount() < pull
            || !AudioStreamBasicDescriptionsEqual(&m_sourceBuffer->format(), &sourceFormat)) {
            // Sized by what is delivered: a count past the buffer's samples allocates nothing more.
            m_sourceBuffer = BDAudioBuffer::create(sourceFormat, std::max(pull, wanted));
            if (!m_sourceBuffer)
                return;
        }
        m_sourceBuffer->reset();
        m_sourceBuffer->extendBySamplesNumber(pull);
        m_audioSource->fillAudioBuffer(m_sourceBuffer.get(), pull);
        auto converted = m_audioConverter->convertBufferToOutputFormat(m_sourceBuffer);
        // Samples converted in earlier rounds stay in m_pending for the next pull.
        if (!converted)
            return;
        const uint64_t room = m_pending->maximalSamplesCount() - m_pending->currentSamplesCount();
        const uint64_t take = std::min(room, converted->currentSamplesCount());
        // Taken before the count grows, so the new samples land right behind those waiting.
        const uint64_t at = m_pending->currentSamplesCount();
        m_pending->extendBySamplesNumber(take);
        if (take > 0)
            m_pending->setContentsFromBuffer(converted->childBufferStartingWithSample(0, take).get(), at);
    }
    // May be less than wanted when the rounds ran out; the rest of the buffer is then not written.
    const uint64_t ready = std::min(wanted, m_pending->currentSamplesCount());
    if (ready == 0)
        return;
    buffer->setContentsFromBuffer(m_pending->childBufferStartingWithSample(0, ready).get(), 0);
    // Move the remainder to the front.
    const uint64_t left = m_pending->currentSamplesCount() - ready;
    const uint64_t bpf = outputFormat.mBytesPerFrame;
    for (uint64_t p = 0; p < m_pending->buffersCount(); ++p) {
        auto* plane = static_cast<uint8_t*>(m_pending->bufferAtIndex(p));
        // With 500 samples pending and 480 delivered, the last 20 move to the start. It has to be
        // memmove, as the ranges overlap whenever more is left than was delivered.
        std::memmove(plane, plane + ready * bpf, left * bpf);
    }
    m_pending->reduceBySampleNumbers(ready);
}

void BDConverterAudioSource::reset()
{
    // Converted leftovers predate the reset and would otherwise open the next pull.
    if (m_pending)
        m_pending->reduceBySampleNumbers(m_pending->currentSamplesCount());
    if (m_audioSource)
        m_audioSource->reset();
}

void BDConverterAudioSource::dropPrebufferedSamplesToDuration(float seconds)
{
    if (m_audioSource)
        m_audioSource->dropPrebufferedSamplesToDuration(seconds);
}

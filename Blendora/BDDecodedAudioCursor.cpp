/*
 * Feeds decoded audio to callers in whatever portions they ask for. open() or a successful seek()
 * sets m_more; read() then copies from the current buffer and decodes the next one when it is used
 * up. The end shows only once a decode yields nothing, which clears m_more, so it can still be
 * true when no samples are left.
 */
#include "BDDecodedAudioCursor.h"

#include "platform/engine/MediaDecoder.h"

#include <algorithm>
#include <cstring>

BDDecodedAudioCursor::BDDecodedAudioCursor() = default;
BDDecodedAudioCursor::~BDDecodedAudioCursor() = default;

bool BDDecodedAudioCursor::open(const std::string& path, const AudioStreamBasicDescription& format, double tempo)
{
    m_format = format;
    m_decoder = platform::AudioDecoder::open(path, format);
    // A decoder that refuses the tempo is dropped, so open() fails rather than play at the wrong
    // speed.
    if (m_decoder && tempo != 1 && !m_decoder->setTempo(tempo))
        m_decoder.reset();
    m_more = m_decoder != nullptr;
    currentAudioBuffer_ = nullptr;
    currentAudioBufferSamplesOffset = 0;
    return m_decoder != nullptr;
}

void BDDecodedAudioCursor::close()
{
    m_decoder.reset();
    currentAudioBuffer_ = nullptr;
    currentAudioBufferSamplesOffset = 0;
    m_more = false;
}

bool BDDecodedAudioCursor::decodeNextAudioBuffer()
{
    currentAudioBuffer_ = nullptr;
    currentAudioBufferSamplesOffset = 0;
    if (m_decoder) {
        if (auto sample = m_decoder->nextSampleBuffer())
            currentAudioBuffer_ = BDAudioBuffer::createWithSampleBuffer(sample);
    }
    // A sample buffer that cannot be wrapped ends the reading just as the end of the file does.
    if (!currentAudioBuffer_)
        m_more = false;
    return currentAudioBuffer_ != nullptr;
}

bool BDDecodedAudioCursor::seek(CMTime time)
{
    currentAudioBuffer_ = nullptr;
    currentAudioBufferSamplesOffset = 0;
    m_more = m_decoder && m_decoder->seek(time);
    return m_more;
}

uint64_t BDDecodedAudioCursor::read(BDAudioBuffer* destination, uint64_t at, uint64_t n)
{
    uint64_t delivered = 0;
    const uint64_t bpf = m_format.mBytesPerFrame;
    while (m_more && delivered < n) {
        if (!currentAudioBuffer_ || currentAudioBufferSamplesOffset >= currentAudioBuffer_->currentSamplesCount()) {
            if (!decodeNextAudioBuffer())
                break;
            // Back to the test above, which also skips a buffer without samples.
            continue;
        }
        // With 1024 samples decoded and 1000 asked for, 1000 are taken; the next read gets the
        // other 24, then decodes again.
        const uint64_t chunk
            = std::min(currentAudioBuffer_->currentSamplesCount() - currentAudioBufferSamplesOffset, n - delivered);
        // Copied only when the layouts agree, as a buffer-to-buffer copy would be.
        if (AudioStreamBasicDescriptionsEqual(&currentAudioBuffer_->format(), &destination->format())
            && at + delivered + chunk <= destination->currentSamplesCount()) {
            for (uint64_t p = 0; p < destination->buffersCount(); ++p) {
                auto* to = static_cast<uint8_t*>(destination->bufferAtIndex(p));
                const auto* from = static_cast<const uint8_t*>(currentAudioBuffer_->bufferAtIndex(p));
                if (to && from)
                    std::memcpy(to + (at + delivered) * bpf, from + currentAudioBufferSamplesOffset * bpf, chunk * bpf);
            }
        }
        currentAudioBufferSamplesOffset += chunk;
        delivered += chunk;
    }
    return delivered;
}

#pragma once

#include "BDAudioBuffer.h"

#include <memory>
#include <string>

namespace platform {
class AudioDecoder;
}

// Reads decoded audio in the source's format out of a file, buffer by buffer: the buffer being
// consumed is a view over the decoder's sample buffer. Internal to the library.
class BDDecodedAudioCursor {
public:
    BDDecodedAudioCursor();
    ~BDDecodedAudioCursor();

    // `tempo` other than 1 plays the sound that many times as fast, its pitch kept.
    bool open(const std::string& path, const AudioStreamBasicDescription& format, double tempo = 1);
    void close();
    bool isOpen() const { return m_decoder != nullptr; }
    // Drops the buffer being consumed and decodes the next one; false at the end.
    bool decodeNextAudioBuffer();
    bool seek(CMTime time);
    // Copies up to n samples into `destination` from sample `at`; returns how many.
    uint64_t read(BDAudioBuffer* destination, uint64_t at, uint64_t n);
    bool moreAudioDataIsAvailable() const { return m_more; }
    const BDAudioBuffer::Ref& currentAudioBuffer() const { return currentAudioBuffer_; }

private:
    AudioStreamBasicDescription m_format {};
    std::unique_ptr<platform::AudioDecoder> m_decoder;
    BDAudioBuffer::Ref currentAudioBuffer_;
    uint64_t currentAudioBufferSamplesOffset = 0;
    bool m_more = false;
};

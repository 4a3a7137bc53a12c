#pragma once

#include "PcmFormat.h"
#include "platform/core/Error.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

class AudioResampler;

// A block of PCM audio: `frameCapacity` frames allocated, `frameLength` of them valid, one plane
// per channel (or one interleaved plane).
class PcmBuffer {
public:
    enum class Failure { emptyData, unableToCreateAudioBuffer };

    PcmBuffer() = default;
    PcmBuffer(const PcmFormat& format, int frameCapacity);

    // Bytes into a buffer of the given format: capacity = bytes / bytes per frame, all valid.
    // Empty bytes or an invalid format give nothing.
    static std::optional<PcmBuffer> make(const QByteArray& bytes, const PcmFormat& format);
    // The same, saying why there is no buffer: no bytes, or no frame (or format) to make one of.
    static Result<PcmBuffer, Failure> makeChecked(const QByteArray& bytes, const PcmFormat& format);

    const PcmFormat& format() const { return m_format; }
    int frameCapacity() const { return m_frameCapacity; }
    int frameLength() const { return m_frameLength; }
    void setFrameLength(int frames);
    bool isEmpty() const { return m_frameLength == 0; }
    double durationSeconds() const { return m_format.sampleRateHz > 0 ? m_frameLength / m_format.sampleRateHz : 0; }

    uint8_t* plane(int index) { return m_planes[size_t(index)].data(); }
    const uint8_t* plane(int index) const { return m_planes[size_t(index)].data(); }
    int planeCount() const { return int(m_planes.size()); }

    const int16_t* int16Data(int plane = 0) const;
    int16_t* int16Data(int plane = 0);
    const float* floatData(int plane = 0) const;
    float* floatData(int plane = 0);

    // The first channel's 16-bit samples (frameLength of them); empty for float buffers.
    std::vector<int16_t> int16Samples() const;
    // The first channel's float samples (frameLength of them); empty for 16-bit buffers.
    std::vector<float> floatSamples() const;
    // Zeroes the valid frames of every channel in place; the length stays.
    void mute();
    // The valid bytes of the first plane.
    QByteArray bytes() const;

    // Appends the valid frames of `other` (same format); grows the capacity as needed.
    bool append(const PcmBuffer& other);

    // This buffer in `target`'s format: itself when the formats match, else resampled and
    // converted in one go (the resampler's tail flushed). Never fails: on error returns itself.
    PcmBuffer converted(const PcmFormat& target) const;
    // The same, but nothing when the conversion fails, so that callers never mistake the
    // source format for the target.
    std::optional<PcmBuffer> convertedOrNothing(const PcmFormat& target) const;

    // A resampler from `from` to `to` for streaming buffers one after another (libswresample's
    // usual channel mixing); null when either format cannot be converted.
    static std::unique_ptr<AudioResampler> makeResampler(const PcmFormat& from, const PcmFormat& to);
    // The valid frames of `input` (a buffer of the resampler's input format) run through
    // `resampler` into a buffer of `outputFormat`, its output; no input drains what the resampler
    // still holds. The result may be shorter or longer than the rate ratio suggests because of
    // the resampler's delay. Nothing when the resampler fails.
    static std::optional<PcmBuffer> resampled(
        AudioResampler& resampler, const PcmBuffer* input, const PcmFormat& outputFormat);

private:
    PcmFormat m_format;
    int m_frameCapacity = 0;
    int m_frameLength = 0;
    std::vector<std::vector<uint8_t>> m_planes;
};

} // namespace platform

/*
 * Converts PCM buffers to one output format through a resampler that convert() makes on demand and
 * that carries signal state from call to call until flush() or a failed conversion clears it.
 */
#include "AudioConverter.h"

namespace kalvo {

AudioConverter::AudioConverter(platform::PcmFormat outputFormat)
    : m_outputFormat(outputFormat)
{
}

std::optional<platform::PcmBuffer> AudioConverter::convert(const platform::PcmBuffer& buffer)
{
    if (buffer.format() == m_outputFormat)
        return buffer;
    // Samples the old resampler still holds are dropped with it.
    if (_converter && !(m_converterInputFormat == buffer.format()))
        _converter.reset();
    if (!_converter) {
        _converter = platform::PcmBuffer::makeResampler(buffer.format(), m_outputFormat);
        if (!_converter)
            return std::nullopt;
        m_converterInputFormat = buffer.format();
    }
    auto output = platform::PcmBuffer::resampled(*_converter, &buffer, m_outputFormat);
    // The arrow matters: this clears the resampler's state but keeps the object, so the next
    // buffer starts a fresh signal.
    if (!output)
        _converter->reset();
    return output;
}

platform::PcmBuffer AudioConverter::flush()
{
    if (!_converter)
        return platform::PcmBuffer(m_outputFormat, 0);
    // A null input asks for the samples still held.
    auto tail = platform::PcmBuffer::resampled(*_converter, nullptr, m_outputFormat);
    _converter->reset();
    return tail ? *tail : platform::PcmBuffer(m_outputFormat, 0);
}

std::optional<platform::PcmFormat> AudioConverter::converterInputFormat() const
{
    if (!_converter)
        return std::nullopt;
    return m_converterInputFormat;
}

} // namespace kalvo

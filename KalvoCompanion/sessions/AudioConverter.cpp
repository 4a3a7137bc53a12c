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
    if (_converter && !(_converter->inputFormat() == buffer.format()))
        _converter.reset();
    if (!_converter) {
        _converter = makeConverter(buffer.format());
        if (!_converter)
            return std::nullopt;
    }
    auto output = _converter->convert(buffer);
    if (!output)
        _converter->reset();
    return output;
}

platform::PcmBuffer AudioConverter::flush()
{
    if (!_converter)
        return platform::PcmBuffer(m_outputFormat, 0);
    return _converter->flush();
}

std::optional<platform::PcmFormat> AudioConverter::converterInputFormat() const
{
    if (!_converter)
        return std::nullopt;
    return _converter->inputFormat();
}

std::unique_ptr<platform::PcmConverter> AudioConverter::makeConverter(const platform::PcmFormat& inputFormat) const
{
    auto converter = std::make_unique<platform::PcmConverter>(inputFormat, m_outputFormat);
    if (!converter->isValid())
        return nullptr;
    return converter;
}

} // namespace kalvo

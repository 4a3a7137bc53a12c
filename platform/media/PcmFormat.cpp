/*
 * Compares PCM layouts and renders them as a stream description or readable text. Equality and
 * streamDescription both disregard the interleaved flag for one channel, and must keep doing so
 * together.
 */
#include "PcmFormat.h"

#include <algorithm>

namespace platform {

bool PcmFormat::operator==(const PcmFormat& other) const
{
    // A single channel is laid out the same either way.
    const bool sameLayout = interleaved == other.interleaved || channelCount == 1;
    // Rates are compared exactly, without tolerance.
    return sampleFormat == other.sampleFormat && sampleRateHz == other.sampleRateHz
        && channelCount == other.channelCount && sameLayout;
}

AudioStreamBasicDescription PcmFormat::streamDescription() const
{
    // A negative channel count becomes 0 here, as the unsigned cast would turn it into a huge
    // number.
    return makeLinearPcmFormat(sampleRateHz, uint32_t(std::max(channelCount, 0)),
        sampleFormat == SampleFormat::int16 ? PcmSampleType::int16 : PcmSampleType::float32,
        interleaved || channelCount == 1);
}

QString PcmFormat::description() const
{
    return QStringLiteral("%1 %2 Hz %3 ch%4")
        .arg(sampleFormat == SampleFormat::int16 ? QStringLiteral("s16") : QStringLiteral("f32"))
        .arg(sampleRateHz)
        .arg(channelCount)
        .arg(interleaved ? QStringLiteral(" interleaved") : QString());
}

} // namespace platform

#include "PcmFormat.h"

namespace platform {

bool PcmFormat::operator==(const PcmFormat& other) const
{
    // A single channel is laid out the same either way.
    const bool sameLayout = interleaved == other.interleaved || channelCount == 1;
    return sampleFormat == other.sampleFormat && sampleRateHz == other.sampleRateHz
        && channelCount == other.channelCount && sameLayout;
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

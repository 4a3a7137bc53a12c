/*
 * Small helpers for random numbers and colours, the machine name and copying raw floats.
 */
#include "SystemHelpers.h"

#include <QRandomGenerator>

#include <cstring>

#include <sys/utsname.h>

namespace kalvo {

double secureRandomInClosedRange(double low, double high)
{
    // A double holds integers up to 2^53 exactly, so the quotient is 0 when all 53 bits are clear
    // and exactly 1 when all are set. That makes both ends of the range reachable.
    constexpr quint64 kMax = (quint64(1) << 53) - 1;
    const quint64 bits = QRandomGenerator::system()->generate64() >> 11;
    return low + (high - low) * (double(bits) / double(kMax));
}

QColor randomAvatarBackground()
{
    const double hue = secureRandomInClosedRange(0.0, 1.0);
    const double saturation = secureRandomInClosedRange(0.5, 0.7);
    // A hue of exactly 1 is the same colour as 0; QColor wants it below 1.
    return QColor::fromHsvF(float(hue >= 1.0 ? 0.0 : hue), float(saturation), 0.7f, 1.0f);
}

std::optional<QString> machineHardwareName()
{
    // The lambda runs once, so a failed uname() is remembered as none too.
    static const std::optional<QString> name = []() -> std::optional<QString> {
        struct utsname info { };
        if (::uname(&info) != 0)
            return std::nullopt;
        const auto* machine = info.machine;
        std::size_t length = sizeof(info.machine);
        // Drops the zero padding after the name.
        while (length > 0 && machine[length - 1] == 0)
            --length;
        return QString::fromLatin1(machine, qsizetype(length));
    }();
    return name;
}

std::vector<float> floatArray(const void* data, std::size_t count)
{
    // Starts as zeros, so null data with a count of 3 gives three zeros.
    std::vector<float> values(count);
    if (count > 0 && data)
        std::memcpy(values.data(), data, count * sizeof(float));
    return values;
}

} // namespace kalvo

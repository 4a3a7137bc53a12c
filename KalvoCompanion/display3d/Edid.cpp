#include "Edid.h"

#include <array>

namespace kalvo {

std::optional<EdidInfo> parseEdid(const QByteArray& bytes)
{
    if (bytes.size() < 128)
        return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    static constexpr std::array<unsigned char, 8> header { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };
    for (size_t i = 0; i < header.size(); ++i) {
        if (b[i] != header[i])
            return std::nullopt;
    }
    unsigned sum = 0;
    for (int i = 0; i < 128; ++i)
        sum += b[i];
    if (sum % 256 != 0)
        return std::nullopt;

    EdidInfo info;
    info.vendorNumber = (std::uint32_t(b[8]) << 8) | b[9];
    info.productCode = std::uint32_t(b[10]) | (std::uint32_t(b[11]) << 8);
    info.serialNumber = std::uint32_t(b[12]) | (std::uint32_t(b[13]) << 8) | (std::uint32_t(b[14]) << 16)
        | (std::uint32_t(b[15]) << 24);
    // With one of the centimetre fields 0 the other is an aspect ratio (EDID 1.4), not a size.
    if (b[21] != 0 && b[22] != 0) {
        info.widthMm = b[21] * 10;
        info.heightMm = b[22] * 10;
    }

    bool haveTiming = false;
    for (int offset = 54; offset < 126; offset += 18) {
        const unsigned char* d = b + offset;
        const int pixelClock = d[0] | (d[1] << 8);
        if (pixelClock != 0) {
            if (haveTiming)
                continue;
            haveTiming = true;
            info.preferredWidth = d[2] | ((d[4] & 0xF0) << 4);
            info.preferredHeight = d[5] | ((d[7] & 0xF0) << 4);
            const int w = d[12] | ((d[14] & 0xF0) << 4);
            const int h = d[13] | ((d[14] & 0x0F) << 8);
            if (w > 0 && h > 0) {
                info.widthMm = w;
                info.heightMm = h;
            }
            continue;
        }
        if (d[3] != 0xFC)
            continue;
        // The name ends at a line feed (or a NUL some displays pad with); control characters
        // are left out of a name that reaches titles and logs.
        QString name;
        for (int i = 5; i < 18 && d[i] != '\n' && d[i] != 0; ++i) {
            if (d[i] >= 0x20 && !(d[i] >= 0x7F && d[i] < 0xA0))
                name += QChar(d[i]);
        }
        info.monitorName = name.trimmed();
    }
    return info;
}

} // namespace kalvo

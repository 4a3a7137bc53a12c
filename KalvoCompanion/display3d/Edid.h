#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace kalvo {

// What the base block of a display's EDID says about the display.
struct EdidInfo {
    // The manufacturer id as the two big-endian bytes 8-9 ("APP" is 0x0610).
    std::uint32_t vendorNumber = 0;
    // Product code and serial number are little-endian.
    std::uint32_t productCode = 0;
    std::uint32_t serialNumber = 0;
    // The display product name descriptor (0xFC) up to its line feed, without control
    // characters; empty when there is none.
    QString monitorName;
    // Millimetres from the first detailed timing, else the centimetre fields when both are set;
    // both 0 when unknown.
    int widthMm = 0;
    int heightMm = 0;
    // The preferred (first detailed) timing's size; 0 when there is none.
    int preferredWidth = 0;
    int preferredHeight = 0;
};

// Parses the 128-byte base block; none when it is shorter, lacks the header or fails its checksum.
std::optional<EdidInfo> parseEdid(const QByteArray& bytes);

} // namespace kalvo

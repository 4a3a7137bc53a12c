/*
 * Assembles a 128-byte EDID block from a few display properties, writing fields at their byte
 * offsets through a setter that keeps the low eight bits. Bytes not written stay zero, and the
 * checksum goes in last because it covers the 127 bytes before it.
 */
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kalvo::testing {

struct EdidSpec {
    QString vendorCode = "FAY";
    std::uint16_t productCode = 28674;
    std::uint32_t serial = 0;
    QString monitorName = "Veyra 3D";
    int width = 960;
    int height = 960;
    int widthMm = 197;
    int heightMm = 197;
};

// A valid EDID 1.4 base block with one detailed timing and a product name descriptor.
inline QByteArray makeEdid(const EdidSpec& spec)
{
    QByteArray b(128, '\0');
    auto set = [&b](int i, int value) { b[i] = char(value & 0xFF); };
    for (int i = 1; i < 7; ++i)
        set(i, 0xFF);
    std::uint16_t vendor = 0;
    // Five bits per letter, with A as 1: FAY gives 6, 1 and 25, so 6 * 1024 + 1 * 32 + 25 = 6201.
    for (QChar c : spec.vendorCode)
        vendor = std::uint16_t((vendor << 5) | ((c.toLatin1() - 0x40) & 0x1F));
    set(8, vendor >> 8);
    set(9, vendor);
    set(10, spec.productCode);
    set(11, spec.productCode >> 8);
    for (int i = 0; i < 4; ++i)
        set(12 + i, int(spec.serial >> (8 * i)));
    set(16, 1);
    set(17, 33);
    set(18, 1);
    set(19, 4);
    set(20, 0x80);
    set(21, spec.widthMm / 10);
    set(22, spec.heightMm / 10);
    // Detailed timing at 60 MHz with small blanking.
    const int clock = 6000;
    const int hBlank = 160, vBlank = 40;
    set(54, clock);
    set(55, clock >> 8);
    set(56, spec.width);
    set(57, hBlank);
    set(58, ((spec.width >> 8) << 4) | (hBlank >> 8));
    set(59, spec.height);
    set(60, vBlank);
    set(61, ((spec.height >> 8) << 4) | (vBlank >> 8));
    set(62, 48);
    set(63, 32);
    set(64, (3 << 4) | 5);
    set(66, spec.widthMm);
    set(67, spec.heightMm);
    set(68, ((spec.widthMm >> 8) << 4) | (spec.heightMm >> 8));
    set(71, 0x18);
    // Display product name.
    set(75, 0xFC);
    // Twelve characters at most leave room for the newline in the 13-byte field; "Veyra 3D" takes
    // nine bytes with it, and four spaces fill the rest.
    QByteArray name = spec.monitorName.toLatin1().left(12) + '\n';
    for (int i = 0; i < 13; ++i)
        set(77 + i, i < name.size() ? name[i] : 0x20);
    set(93, 0x10);
    set(111, 0x10);
    unsigned sum = 0;
    // The outer modulo below turns 256 into 0 when this sum is already a multiple of 256.
    for (int i = 0; i < 127; ++i)
        sum += static_cast<unsigned char>(b[i]);
    set(127, (256 - sum % 256) % 256);
    return b;
}

} // namespace kalvo::testing

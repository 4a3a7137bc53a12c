#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testing_support {

inline void appendBytes(std::vector<uint8_t>& file, std::initializer_list<int> bytes)
{
    for (const int byte : bytes)
        file.push_back(uint8_t(byte));
}

// A progressive colour file of `side` x `side` pixels whose only scan is the luma's first DC scan
// (one bit a block): the chroma components are never sent, yet libjpeg keeps coefficients for all
// three, two bytes a sample. `lumaFactor` and `chromaFactor` are the components' sampling factors
// both ways: luma sampled below chroma has few blocks to send.
inline std::vector<uint8_t> progressiveWithOneDcScan(int side, int lumaFactor, int chromaFactor)
{
    std::vector<uint8_t> file;
    appendBytes(file, { 0xFF, 0xD8 });
    appendBytes(file, { 0xFF, 0xDB, 0, 67, 0 });
    file.insert(file.end(), 64, 1);
    appendBytes(file, { 0xFF, 0xC2, 0, 17, 8, side >> 8, side & 0xFF, side >> 8, side & 0xFF, 3 });
    for (int component = 1; component <= 3; ++component) {
        const int factor = component == 1 ? lumaFactor : chromaFactor;
        appendBytes(file, { component, factor << 4 | factor, 0 });
    }
    // One DC code, a single 0 bit: a difference of nothing.
    appendBytes(file, { 0xFF, 0xC4, 0, 20, 0x00, 1 });
    file.insert(file.end(), 15, 0);
    appendBytes(file, { 0 });
    appendBytes(file, { 0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0x00 });
    const int largest = std::max(lumaFactor, chromaFactor);
    const int lumaSide = (side * lumaFactor + largest - 1) / largest;
    const int64_t blocks = int64_t((lumaSide + 7) / 8) * ((lumaSide + 7) / 8);
    file.insert(file.end(), size_t((blocks + 7) / 8), 0);
    appendBytes(file, { 0xFF, 0xD9 });
    return file;
}

// A valid progressive grey JPEG of `side` x `side` pixels (a multiple of 1024) and `scans` scans,
// which is mid grey and costs a few bytes a scan: a DC scan, then the AC coefficients one at a
// time, each first sent and then refined a bit a scan (at most 883 scans), every one of them an
// end-of-band run over all blocks. libjpeg takes it without a warning, and each scan visits every
// block of the image.
inline std::vector<uint8_t> manyScanProgressiveJpeg(int side, int scans)
{
    std::vector<uint8_t> file;
    const auto add = [&](std::initializer_list<int> bytes) { appendBytes(file, bytes); };
    add({ 0xFF, 0xD8 });
    add({ 0xFF, 0xDB, 0, 67, 0 });
    file.insert(file.end(), 64, 1);
    add({ 0xFF, 0xC2, 0, 11, 8, side >> 8, side & 0xFF, side >> 8, side & 0xFF, 1, 1, 0x11, 0 });
    // DC: one 1-bit code, for a difference of nothing. AC: one 1-bit code, for a run of 2^14
    // blocks and more, told by the 14 bits after it.
    add({ 0xFF, 0xC4, 0, 20, 0x00, 1 });
    file.insert(file.end(), 15, 0);
    add({ 0x00 });
    add({ 0xFF, 0xC4, 0, 20, 0x10, 1 });
    file.insert(file.end(), 15, 0);
    add({ 0xE0 });
    const int64_t blocks = int64_t(side / 8) * (side / 8);
    add({ 0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0x00 });
    file.insert(file.end(), size_t(blocks / 8), 0);
    int sent = 1;
    for (int k = 1; k < 64 && sent < scans; ++k) {
        for (int bit = 13; bit >= 0 && sent < scans; --bit, ++sent) {
            const int approximation = bit == 13 ? 13 : (bit + 1) << 4 | bit;
            add({ 0xFF, 0xDA, 0, 8, 1, 1, 0x00, k, k, approximation });
            // Runs of 2^14 blocks: the code's 0 and fourteen 0 bits each, and 1 bits to the byte.
            const int64_t bits = blocks / 16384 * 15;
            file.insert(file.end(), size_t(bits / 8), 0);
            if (bits % 8 != 0)
                file.push_back(uint8_t((1 << (8 - bits % 8)) - 1));
        }
    }
    add({ 0xFF, 0xD9 });
    return file;
}

} // namespace testing_support

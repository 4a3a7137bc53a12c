/*
 * Finds the box around the non-zero pixels of a 32-bit buffer. Whole rows are tested first, from
 * the top and then from the bottom, and only the rows between are searched for the left and right
 * edges.
 */
#include "ZVKInkedBounds.h"

#include <cstdint>
#include <cstring>

namespace {

bool rowHasInk(const std::uint8_t* row, int width)
{
    // Five pixels make 20 bytes: two 8-byte words cover 16, and the byte loop below checks the
    // last 4. Copying with memcpy means the row needs no 8-byte alignment.
    const std::size_t bytes = std::size_t(width) * 4;
    std::size_t at = 0;
    for (; at + 8 <= bytes; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, row + at, sizeof word);
        if (word != 0)
            return true;
    }
    for (; at < bytes; ++at)
        if (row[at] != 0)
            return true;
    return false;
}

bool pixelHasInk(const std::uint8_t* row, int x)
{
    std::uint32_t pixel;
    std::memcpy(&pixel, row + std::size_t(x) * 4, sizeof pixel);
    return pixel != 0;
}

} // namespace

platform::Rect ZVKInkedBoundsOfPixelBuffer(const platform::PixelBuffer& buffer)
{
    const int width = buffer.width(), height = buffer.height();
    const std::uint32_t format = buffer.pixelFormat();
    if (format != platform::PixelFormat::bgra32 && format != platform::PixelFormat::argb32
        && format != platform::PixelFormat::rgba32 && format != platform::PixelFormat::abgr32)
        return platform::Rect(0, 0, width, height);
    auto row = [&](int y) { return buffer.baseAddress() + std::size_t(y) * std::size_t(buffer.bytesPerRow()); };
    int top = 0;
    while (top < height && !rowHasInk(row(top), width))
        ++top;
    // Also taken when the height is zero.
    if (top == height)
        return {};
    int bottom = height - 1;
    // Needs no lower limit: the row at `top` has ink, so the loop stops there at the latest.
    while (!rowHasInk(row(bottom), width))
        --bottom;
    int left = width, right = -1;
    for (int y = top; y <= bottom; ++y) {
        const std::uint8_t* pixels = row(y);
        // Only columns outside the box found so far are read. With ink at 5..7 in one row and 3..6
        // in the next, left drops to 3 and right stays 7, giving a width of 7 - 3 + 1 = 5.
        for (int x = 0; x < left; ++x)
            if (pixelHasInk(pixels, x)) {
                left = x;
                break;
            }
        for (int x = width - 1; x > right; --x)
            if (pixelHasInk(pixels, x)) {
                right = x;
                break;
            }
    }
    return platform::Rect(left, top, right - left + 1, bottom - top + 1);
}

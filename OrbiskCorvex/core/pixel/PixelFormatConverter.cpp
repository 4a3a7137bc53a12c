/*
 * Converts a frame in memory between 32-bit RGB orders, 8-bit Y'CbCr layouts and luma alone, using
 * integer fixed-point arithmetic. convertPixels() checks the two frames, sorts the pair by kind,
 * and computes the weights or range maps once for the frame. withRgbOrder() and withYcbcrLayout()
 * then turn the run-time formats into template arguments and call the matching loop. Nothing is
 * kept between calls, and the pixels are written straight into the destination planes the caller
 * supplies.
 */
#include "OrbiskCorvex/core/pixel/PixelFormatConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// The loops below are written for the vectoriser: the layouts are template arguments, so every
// step and offset is a constant, and each row is a straight loop without branches.
namespace pixeltransfer {

namespace {

// 13 fractional bits keep every weight and every sample within 16 bits, so products are the
// vectoriser's 16 x 16 -> 32-bit widening multiply; the rounding error stays below 0.1 level.
constexpr int kShift = 13;
// Added before a right shift by kShift, so the result rounds to the nearest level and not down:
// 2.5 is 20480, plus 4096 is 24576, shifted gives 3.
constexpr int kHalf = 1 << (kShift - 1);

// The byte position of each component within a pixel in memory. Passed as a template argument, so
// the loops see constants.
struct RgbOrder {
    int r, g, b, a;
};
constexpr RgbOrder kBGRA { 2, 1, 0, 3 };
constexpr RgbOrder kRGBA { 0, 1, 2, 3 };
constexpr RgbOrder kARGB { 1, 2, 3, 0 };
constexpr RgbOrder kABGR { 3, 2, 1, 0 };

// Where the samples of a Y'CbCr layout lie: luma in plane 0, every `lumaStep` bytes; Cb and Cr
// every `chromaStep` bytes of their planes; one chroma row per two pixel rows when `halfHeight`.
struct YcbcrLayout {
    int lumaStep, lumaOffset;
    int cbPlane, cbOffset, crPlane, crOffset, chromaStep;
    bool halfHeight;
};
// Cb and Cr alternate in plane 1, at bytes 0 and 1 of each pair, hence the chroma step of 2.
constexpr YcbcrLayout kNV12 { 1, 0, 1, 0, 1, 1, 2, true };
constexpr YcbcrLayout kI420 { 1, 0, 1, 0, 2, 0, 1, true };
// Everything shares plane 0 in groups of four bytes, Cb Y Cr Y, for two pixels: luma at 1 and 3,
// Cb at 0, Cr at 2.
constexpr YcbcrLayout kUYVY { 2, 1, 0, 0, 0, 2, 4, false };
constexpr YcbcrLayout kP422 { 1, 0, 1, 0, 2, 0, 1, false };

// The value must stay below 4 in magnitude to fit 16 bits. For example 255/219, about 1.1644,
// becomes 9539.
std::int16_t fixedPoint(double value)
{
    return std::int16_t(std::lround(value * (1 << kShift)));
}

// A weight times a sample, both of 16 bits.
inline int times(std::int16_t weight, int sample)
{
    // The sample is narrowed to 16 bits, so callers must keep it in that range. The largest here
    // are RGB sums of 8 * 255 = 2040 and chroma terms within 1024 either way.
    return int(weight) * int(std::int16_t(sample));
}

// Needed because valid input can leave the byte range: video-range luma 255 with neutral chroma
// gives (239 * 9539 + 4096) >> 13 = 278, stored as 255.
inline std::uint8_t clampToByte(int value)
{
    return std::uint8_t(std::clamp(value, 0, 255));
}

inline const std::uint8_t* rowOf(const PixelPlanes& planes, int plane, int row)
{
    // Rows are found by bytesPerRow, which may be wider than the pixels. The product is taken in
    // size_t, so large frames do not overflow int.
    return planes.data[std::size_t(plane)] + std::size_t(row) * std::size_t(planes.bytesPerRow[std::size_t(plane)]);
}

inline std::uint8_t* writableRowOf(const PixelPlanes& planes, int plane, int row)
{
    return planes.data[std::size_t(plane)] + std::size_t(row) * std::size_t(planes.bytesPerRow[std::size_t(plane)]);
}

// Chroma terms take chroma at eight times its value (interpolated sums), so their weights have
// three fractional bits fewer.
constexpr int kChromaShift = kShift - 3;

// Weights for going to RGB. The two green weights are kept positive and subtracted in
// ycbcrToRgb().
struct ToRgb {
    int black;
    std::int16_t luma, crToRed, cbToGreen, crToGreen, cbToBlue;
};

ToRgb toRgb(YCbCrMatrix m, bool fullRange)
{
    const double lumaScale = fullRange ? 1.0 : 255.0 / 219.0;
    // Divided by 8 to cancel the chroma arriving at eight times its value. With kr 0.299 and full
    // range, crToRed is 1.402 / 8, stored as 1436; Cr 228 then adds 800 * 1436, about 140 levels,
    // to red.
    const double chromaScale = (fullRange ? 1.0 : 255.0 / 224.0) / (1 << (kShift - kChromaShift));
    // The three luma weights add up to 1, so green's follows from the other two.
    const double kg = 1 - m.kr - m.kb;
    return { fullRange ? 0 : 16, fixedPoint(lumaScale), fixedPoint(2 * (1 - m.kr) * chromaScale),
        fixedPoint(2 * m.kb * (1 - m.kb) / kg * chromaScale), fixedPoint(2 * m.kr * (1 - m.kr) / kg * chromaScale),
        fixedPoint(2 * (1 - m.kb) * chromaScale) };
}

// Weights for going to Y'CbCr. lumaBias carries both the black level and the rounding half, so the
// loops add one constant.
struct ToYcbcr {
    std::int16_t yr, yg, yb;
    int lumaBias;
    std::int16_t cbr, cbg, cbb, crr, crg, crb;
};

ToYcbcr toYcbcr(YCbCrMatrix m, bool fullRange)
{
    const double lumaScale = fullRange ? 1.0 : 219.0 / 255.0;
    const double chromaScale = fullRange ? 1.0 : 224.0 / 255.0;
    const double kg = 1 - m.kr - m.kb;
    ToYcbcr k {};
    k.yr = fixedPoint(m.kr * lumaScale);
    k.yb = fixedPoint(m.kb * lumaScale);
    // Green takes the remainder, so rounding cannot make the sum drift. With kr 0.299, kb 0.114
    // and full range the weights are 2449, 4809 and 934, exactly 8192 together.
    k.yg = std::int16_t(fixedPoint(lumaScale) - k.yr - k.yb); // white stays white
    // For video range this is 16 * 8192 + 4096 = 135168; white then gives (255 * 7035 + 135168) >>
    // 13 = 235.
    k.lumaBias = ((fullRange ? 0 : 16) << kShift) + kHalf;
    k.cbr = fixedPoint(-m.kr / (2 * (1 - m.kb)) * chromaScale);
    k.cbg = fixedPoint(-kg / (2 * (1 - m.kb)) * chromaScale);
    // The three weights add up to zero, so equal R, G and B cancel exactly. In the same example
    // they are -1382, -2714 and 4096.
    k.cbb = std::int16_t(-k.cbr - k.cbg); // grey has no chroma
    k.crg = fixedPoint(-kg / (2 * (1 - m.kr)) * chromaScale);
    k.crb = fixedPoint(-m.kb / (2 * (1 - m.kr)) * chromaScale);
    k.crr = std::int16_t(-k.crg - k.crb);
    return k;
}

// Maps samples of one range onto another: ((v - fromBlack) * scale + toBlack) rounded.
struct RangeMap {
    int fromBlack;
    std::int16_t scale;
    int bias;
    inline std::uint8_t operator()(int value) const
    {
        return clampToByte((times(scale, value - fromBlack) + bias) >> kShift);
    }
};

// Between equal ranges the scale is 8192 and the map returns its input unchanged. From video to
// full range, 16 becomes 0 and 235 becomes 255.
RangeMap lumaMap(bool fromFull, bool toFull)
{
    const double span = (toFull ? 255.0 : 219.0) / (fromFull ? 255.0 : 219.0);
    return { fromFull ? 0 : 16, fixedPoint(span), ((toFull ? 0 : 16) << kShift) + kHalf };
}

// Both ranges are centred on 128, so neutral chroma stays neutral and only the distance from it is
// scaled: from full to video range, 255 becomes 240.
RangeMap chromaMap(bool fromFull, bool toFull)
{
    const double span = (toFull ? 255.0 : 224.0) / (fromFull ? 255.0 : 224.0);
    return { 128, fixedPoint(span), (128 << kShift) + kHalf };
}

// Pixels as little-endian words: each component is shifted from its byte to its new one.
template <RgbOrder S, RgbOrder D> void rgbToRgb(const PixelPlanes& source, const PixelPlanes& destination)
{
    // From kBGRA to kRGBA the word 0xFF102030 becomes 0xFF302010: red and blue change places,
    // green and alpha stay.
    auto move = [](std::uint32_t pixel, int from, int to) { return ((pixel >> (8 * from)) & 0xffu) << (8 * to); };
    const int width = source.width;
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* __restrict in = rowOf(source, 0, y);
        std::uint8_t* __restrict out = writableRowOf(destination, 0, y);
        for (int x = 0; x < width; ++x) {
            std::uint32_t pixel;
            // Copied through memcpy because a row need not be aligned for 32-bit access; compilers
            // turn it into a plain load.
            std::memcpy(&pixel, in + x * 4, 4);
            pixel = move(pixel, S.r, D.r) | move(pixel, S.g, D.g) | move(pixel, S.b, D.b) | move(pixel, S.a, D.a);
            std::memcpy(out + x * 4, &pixel, 4);
        }
    }
}

// Chroma samples sit on the even pixels across (as in MPEG-2 and H.264) and, for 4:2:0, midway
// between their two rows. Going down, a sample is the [1 2 1] filter around its pixel over the
// rows it covers; going up, odd pixels take the mean of their two neighbours and 4:2:0 rows mix
// their chroma row 3:1 with the next nearest.
template <RgbOrder S, YcbcrLayout L>
void rgbToYcbcr(const PixelPlanes& source, const PixelPlanes& destination, const ToYcbcr& k)
{
    const int width = source.width;
    // Rounded up, so the last pixel of an odd width still gets a chroma sample: 5 pixels give 3.
    const int chromaWidth = (width + 1) / 2;
    // Below this index the right neighbour 2 * i + 1 lies inside the row, so that loop needs no
    // clamping.
    const int interiorEnd = width / 2;
    // The [1 2 1] weights add up to 4, and to 8 when two rows are summed; the final shift removes
    // this factor.
    constexpr int sumShift = L.halfHeight ? 3 : 2;
    // Shifted up by the same factor as the sums, so that after the final shift it is worth 128
    // plus the rounding half.
    const int chromaBias = ((128 << kShift) + kHalf) << sumShift;
    auto lumaRow = [&](const std::uint8_t* __restrict in, std::uint8_t* __restrict out) {
        for (int x = 0; x < width; ++x)
            out[x * L.lumaStep] = clampToByte((times(k.yr, in[x * 4 + S.r]) + times(k.yg, in[x * 4 + S.g])
                                                  + times(k.yb, in[x * 4 + S.b]) + k.lumaBias)
                >> kShift);
    };
    // Each turn of the loop writes one chroma row and the one or two luma rows it covers.
    const int step = L.halfHeight ? 2 : 1;
    for (int y = 0, chromaRow = 0; y < source.height; y += step, ++chromaRow) {
        const std::uint8_t* __restrict in0 = rowOf(source, 0, y);
        // An odd last row stands in for its missing partner.
        const std::uint8_t* __restrict in1 = L.halfHeight && y + 1 < source.height ? rowOf(source, 0, y + 1) : in0;
        // Only the luma bytes are written here; where the layout packs all in one plane, the bytes
        // between them are filled by sample() below.
        lumaRow(in0, writableRowOf(destination, 0, y) + L.lumaOffset);
        // With an odd height the last turn has no second row to write.
        if (L.halfHeight && y + 1 < source.height)
            lumaRow(in1, writableRowOf(destination, 0, y + 1) + L.lumaOffset);
        std::uint8_t* __restrict cb = writableRowOf(destination, L.cbPlane, chromaRow) + L.cbOffset;
        std::uint8_t* __restrict cr = writableRowOf(destination, L.crPlane, chromaRow) + L.crOffset;
        auto column = [&](int x, int component) __attribute__((always_inline))
        {
            // Sums the pixel with the one below it, up to 510, which the larger sumShift accounts
            // for.
            if constexpr (L.halfHeight)
                return in0[x * 4 + component] + in1[x * 4 + component];
            return int(in0[x * 4 + component]);
        };
        auto sample = [&](int i, int left, int centre, int right) __attribute__((always_inline))
        {
            const int r = column(left, S.r) + 2 * column(centre, S.r) + column(right, S.r);
            const int g = column(left, S.g) + 2 * column(centre, S.g) + column(right, S.g);
            const int b = column(left, S.b) + 2 * column(centre, S.b) + column(right, S.b);
            // The clamp matters at the top: full-range pure blue over two rows gives 2040 * 4096
            // plus the bias, which shifts down to 256 and is stored as 255.
            cb[i * L.chromaStep] = clampToByte(
                (times(k.cbr, r) + times(k.cbg, g) + times(k.cbb, b) + chromaBias) >> (kShift + sumShift));
            cr[i * L.chromaStep] = clampToByte(
                (times(k.crr, r) + times(k.crg, g) + times(k.crb, b) + chromaBias) >> (kShift + sumShift));
        };
        // Pixel 0 stands in for its missing left neighbour, and for the right one as well when the
        // frame is one pixel wide.
        sample(0, 0, 0, std::min(1, width - 1));
        for (int i = 1; i < interiorEnd; ++i)
            sample(i, 2 * i - 1, 2 * i, 2 * i + 1);
        // The edge pixel repeats past the right side.
        for (int i = std::max(1, interiorEnd); i < chromaWidth; ++i)
            sample(i, 2 * i - 1, 2 * i, std::min(2 * i + 1, width - 1));
    }
}

template <YcbcrLayout L, RgbOrder D>
void ycbcrToRgb(const PixelPlanes& source, const PixelPlanes& destination, const ToRgb& k)
{
    const int width = source.width;
    // Whole pixel pairs; the last pixel of an odd width is handled after the loop.
    const int pairs = width / 2;
    const int chromaWidth = (width + 1) / 2;
    const int chromaRows = L.halfHeight ? (source.height + 1) / 2 : source.height;
    // The row's chroma at four times its value, one sample past the end repeating the last.
    std::vector<int> cbLine(std::size_t(chromaWidth) + 1), crLine(std::size_t(chromaWidth) + 1);
    for (int y = 0; y < source.height; ++y) {
        const int chromaRow = L.halfHeight ? y / 2 : y;
        // Even rows lean on the chroma row above, odd rows on the one below: row 4 mixes chroma
        // rows 2 and 1, row 5 mixes 2 and 3. The clamp makes the first row, and a last one without
        // a neighbour, use their own chroma twice.
        const int next
            = L.halfHeight ? std::clamp(y % 2 ? chromaRow + 1 : chromaRow - 1, 0, chromaRows - 1) : chromaRow;
        const std::uint8_t* __restrict cbNear = rowOf(source, L.cbPlane, chromaRow) + L.cbOffset;
        const std::uint8_t* __restrict crNear = rowOf(source, L.crPlane, chromaRow) + L.crOffset;
        const std::uint8_t* __restrict cbFar = rowOf(source, L.cbPlane, next) + L.cbOffset;
        const std::uint8_t* __restrict crFar = rowOf(source, L.crPlane, next) + L.crOffset;
        int* __restrict cbs = cbLine.data();
        int* __restrict crs = crLine.data();
        for (int i = 0; i < chromaWidth; ++i) {
            // Without halved rows near and far are the same row, so the sum is still four times
            // the sample and the code after it needs no second case.
            cbs[i] = 3 * cbNear[i * L.chromaStep] + cbFar[i * L.chromaStep];
            crs[i] = 3 * crNear[i * L.chromaStep] + crFar[i * L.chromaStep];
        }
        cbs[chromaWidth] = cbs[chromaWidth - 1];
        crs[chromaWidth] = crs[chromaWidth - 1];

        const std::uint8_t* __restrict luma = rowOf(source, 0, y) + L.lumaOffset;
        std::uint8_t* __restrict out = writableRowOf(destination, 0, y);
        // Chroma here is eight times the sample minus 8 * 128.
        auto pixel = [&](int x, int cb, int cr) __attribute__((always_inline))
        {
            // The rounding half is added once here and serves all three components.
            const int base = times(k.luma, luma[x * L.lumaStep] - k.black) + kHalf;
            out[x * 4 + D.r] = clampToByte((base + times(k.crToRed, cr)) >> kShift);
            out[x * 4 + D.g] = clampToByte((base - times(k.cbToGreen, cb) - times(k.crToGreen, cr)) >> kShift);
            out[x * 4 + D.b] = clampToByte((base + times(k.cbToBlue, cb)) >> kShift);
            // The source has no alpha, so the pixels come out opaque.
            out[x * 4 + D.a] = 255;
        };
        for (int i = 0; i < pairs; ++i) {
            // An even pixel lies on its chroma sample, so the fourfold value is doubled to eight
            // times; 1024 is 8 * 128.
            pixel(2 * i, 2 * cbs[i] - 1024, 2 * crs[i] - 1024);
            // An odd pixel adds two neighbouring fourfold values, which is eight times their mean:
            // Cb 100 and 120 give 400 + 480 - 1024 = -144, that is 8 * (110 - 128). At the right
            // edge i + 1 reads the repeated last entry.
            pixel(2 * i + 1, cbs[i] + cbs[i + 1] - 1024, crs[i] + crs[i + 1] - 1024);
        }
        // For an odd width, pairs is the index of the last chroma sample: 5 pixels have 2 pairs,
        // and pixel 4 uses sample 2.
        if (width % 2)
            pixel(width - 1, 2 * cbs[pairs] - 1024, 2 * crs[pairs] - 1024);
    }
}

template <YcbcrLayout S, YcbcrLayout D>
void ycbcrToYcbcr(const PixelPlanes& source, const PixelPlanes& destination, RangeMap luma, RangeMap chroma)
{
    const int width = source.width;
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* __restrict in = rowOf(source, 0, y) + S.lumaOffset;
        std::uint8_t* __restrict out = writableRowOf(destination, 0, y) + D.lumaOffset;
        for (int x = 0; x < width; ++x)
            out[x * D.lumaStep] = luma(in[x * S.lumaStep]);
    }
    // The layouts all halve chroma across, so samples match one to one along a row and only the
    // rows need resampling.
    const int chromaWidth = (width + 1) / 2;
    const int sourceChromaRows = S.halfHeight ? (source.height + 1) / 2 : source.height;
    const int chromaRows = D.halfHeight ? (source.height + 1) / 2 : source.height;
    for (int row = 0; row < chromaRows; ++row) {
        std::uint8_t* __restrict cb = writableRowOf(destination, D.cbPlane, row) + D.cbOffset;
        std::uint8_t* __restrict cr = writableRowOf(destination, D.crPlane, row) + D.crOffset;
        // Two source rows and their weights (out of 4): the two a 4:2:0 row covers going down,
        // the nearest and the next nearest going up, or the same row twice.
        int first = row, second = row, firstWeight = 2;
        // Going from full to halved chroma rows averages two rows equally; with 5 rows, chroma row
        // 2 finds only row 4 and uses it twice.
        if constexpr (!S.halfHeight && D.halfHeight) {
            first = 2 * row;
            second = std::min(2 * row + 1, source.height - 1);
        } else if constexpr (S.halfHeight && !D.halfHeight) {
            // Going up, row 2 takes chroma rows 1 and 0, and row 3 takes 1 and 2, both weighted
            // 3:1.
            first = row / 2;
            second = std::clamp(row % 2 ? first + 1 : first - 1, 0, sourceChromaRows - 1);
            firstWeight = 3;
        }
        const int secondWeight = 4 - firstWeight;
        const std::uint8_t* __restrict cb0 = rowOf(source, S.cbPlane, first) + S.cbOffset;
        const std::uint8_t* __restrict cb1 = rowOf(source, S.cbPlane, second) + S.cbOffset;
        const std::uint8_t* __restrict cr0 = rowOf(source, S.crPlane, first) + S.crOffset;
        const std::uint8_t* __restrict cr1 = rowOf(source, S.crPlane, second) + S.crOffset;
        for (int i = 0; i < chromaWidth; ++i) {
            const int j = i * S.chromaStep;
            // The weights add up to 4, so adding 2 before the shift rounds: 100 and 120 at 3:1
            // give 422 >> 2 = 105. The same row twice returns its own value. The range map comes
            // after the mixing.
            cb[i * D.chromaStep] = chroma((firstWeight * cb0[j] + secondWeight * cb1[j] + 2) >> 2);
            cr[i * D.chromaStep] = chroma((firstWeight * cr0[j] + secondWeight * cr1[j] + 2) >> 2);
        }
    }
}

// Luma alone ('L008', full range): R'G'B' weighted by the matrix going down, grey going up; Y'
// samples mapped between the ranges, with neutral chroma where a Y'CbCr frame needs it.
template <RgbOrder S> void rgbToLuma(const PixelPlanes& source, const PixelPlanes& destination, const ToYcbcr& k)
{
    // Alpha is ignored, so a transparent pixel gives the luma of its stored colour.
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* __restrict in = rowOf(source, 0, y);
        std::uint8_t* __restrict out = writableRowOf(destination, 0, y);
        for (int x = 0; x < source.width; ++x)
            out[x] = clampToByte((times(k.yr, in[x * 4 + S.r]) + times(k.yg, in[x * 4 + S.g])
                                     + times(k.yb, in[x * 4 + S.b]) + k.lumaBias)
                >> kShift);
    }
}

template <RgbOrder D> void lumaToRgb(const PixelPlanes& source, const PixelPlanes& destination)
{
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* __restrict in = rowOf(source, 0, y);
        std::uint8_t* __restrict out = writableRowOf(destination, 0, y);
        for (int x = 0; x < source.width; ++x) {
            // Equal components are grey under any matrix, so none is needed here.
            out[x * 4 + D.r] = out[x * 4 + D.g] = out[x * 4 + D.b] = in[x];
            out[x * 4 + D.a] = 255;
        }
    }
}

template <YcbcrLayout S> void ycbcrToLuma(const PixelPlanes& source, const PixelPlanes& destination, RangeMap luma)
{
    // Only plane 0 is read; chroma does not affect the result.
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* __restrict in = rowOf(source, 0, y) + S.lumaOffset;
        std::uint8_t* __restrict out = writableRowOf(destination, 0, y);
        for (int x = 0; x < source.width; ++x)
            out[x] = luma(in[x * S.lumaStep]);
    }
}

template <YcbcrLayout D> void lumaToYcbcr(const PixelPlanes& source, const PixelPlanes& destination, RangeMap luma)
{
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* __restrict in = rowOf(source, 0, y);
        std::uint8_t* __restrict out = writableRowOf(destination, 0, y) + D.lumaOffset;
        for (int x = 0; x < source.width; ++x)
            out[x * D.lumaStep] = luma(in[x]);
    }
    // Chroma is written in a second pass, at the destination's own row count, because the source
    // has none to resample.
    const int chromaWidth = (source.width + 1) / 2;
    const int chromaRows = D.halfHeight ? (source.height + 1) / 2 : source.height;
    for (int row = 0; row < chromaRows; ++row) {
        std::uint8_t* __restrict cb = writableRowOf(destination, D.cbPlane, row) + D.cbOffset;
        std::uint8_t* __restrict cr = writableRowOf(destination, D.crPlane, row) + D.crOffset;
        for (int i = 0; i < chromaWidth; ++i)
            cb[i * D.chromaStep] = cr[i * D.chromaStep] = 128;
    }
}

// Copies only the visible bytes of each row, since the two frames may have different bytesPerRow;
// padding in the destination is left as it was.
void copyPlanes(const PixelPlanes& source, const PixelPlanes& destination)
{
    for (int plane = 0; plane < source.planeCount(); ++plane) {
        const std::size_t rowBytes = std::size_t(source.planeWidth(plane)) * std::size_t(source.planeComponents(plane));
        for (int row = 0; row < source.planeHeight(plane); ++row)
            std::memcpy(writableRowOf(destination, plane, row), rowOf(source, plane, row), rowBytes);
    }
}

// Calls the function once with the byte order as a template argument, which makes a separate loop
// for each order. Returns false, without calling it, for a format that is not listed.
template <class F> bool withRgbOrder(std::uint32_t format, F&& f)
{
    switch (format) {
    case platform::PixelFormat::bgra32:
        f.template operator()<kBGRA>();
        return true;
    case platform::PixelFormat::rgba32:
        f.template operator()<kRGBA>();
        return true;
    case platform::PixelFormat::argb32:
        f.template operator()<kARGB>();
        return true;
    case platform::PixelFormat::abgr32:
        f.template operator()<kABGR>();
        return true;
    default:
        return false;
    }
}

template <class F> bool withYcbcrLayout(std::uint32_t format, F&& f)
{
    // The kind is tested first because the layout value says something only for Y'CbCr formats.
    // Formats that differ only in range share one layout; the range reaches the loops through the
    // weights.
    const PixelLayout layout = PixelLayout::of(format);
    if (layout.kind != PixelLayout::Kind::ycbcr)
        return false;
    switch (layout.ycbcr) {
    case PixelLayout::Ycbcr::nv12:
        f.template operator()<kNV12>();
        return true;
    case PixelLayout::Ycbcr::i420:
        f.template operator()<kI420>();
        return true;
    case PixelLayout::Ycbcr::uyvy:
        f.template operator()<kUYVY>();
        return true;
    case PixelLayout::Ycbcr::planar422:
        f.template operator()<kP422>();
        return true;
    }
    return false;
}

} // namespace

// Returns false without writing when a frame is invalid, the sizes differ or the pair of kinds is
// not handled; there is no scaling. The matrix counts only where RGB is converted to or from
// Y'CbCr or luma.
bool convertPixels(const PixelPlanes& source, const PixelPlanes& destination, YCbCrMatrix matrix)
{
    if (!source.isValid() || !destination.isValid() || source.width != destination.width
        || source.height != destination.height)
        return false;
    const PixelLayout from = PixelLayout::of(source.format);
    const PixelLayout to = PixelLayout::of(destination.format);
    // Tested before the kinds, so equal formats are copied exactly with no rounding, and luma to
    // luma, which has no branch below, is covered.
    if (source.format == destination.format) {
        copyPlanes(source, destination);
        return true;
    }
    if (from.kind == PixelLayout::Kind::rgb32 && to.kind == PixelLayout::Kind::rgb32) {
        // The outer call fixes the source order and the inner one the destination order, so each
        // pair gets its own compiled loop.
        return withRgbOrder(source.format, [&]<RgbOrder S>() {
            withRgbOrder(destination.format, [&]<RgbOrder D>() { rgbToRgb<S, D>(source, destination); });
        });
    }
    if (from.kind == PixelLayout::Kind::rgb32 && to.kind == PixelLayout::Kind::ycbcr) {
        // The range is that of the Y'CbCr side, here the destination; in the opposite direction it
        // comes from the source.
        const ToYcbcr k = toYcbcr(matrix, to.fullRange);
        return withRgbOrder(source.format, [&]<RgbOrder S>() {
            withYcbcrLayout(destination.format, [&]<YcbcrLayout L>() { rgbToYcbcr<S, L>(source, destination, k); });
        });
    }
    if (from.kind == PixelLayout::Kind::ycbcr && to.kind == PixelLayout::Kind::rgb32) {
        const ToRgb k = toRgb(matrix, from.fullRange);
        return withYcbcrLayout(source.format, [&]<YcbcrLayout L>() {
            withRgbOrder(destination.format, [&]<RgbOrder D>() { ycbcrToRgb<L, D>(source, destination, k); });
        });
    }
    if (from.kind == PixelLayout::Kind::rgb32 && to.kind == PixelLayout::Kind::luma) {
        const ToYcbcr k = toYcbcr(matrix, to.fullRange);
        return withRgbOrder(source.format, [&]<RgbOrder S>() { rgbToLuma<S>(source, destination, k); });
    }
    if (from.kind == PixelLayout::Kind::luma && to.kind == PixelLayout::Kind::rgb32)
        return withRgbOrder(destination.format, [&]<RgbOrder D>() { lumaToRgb<D>(source, destination); });
    if (from.kind == PixelLayout::Kind::ycbcr && to.kind == PixelLayout::Kind::luma) {
        const RangeMap luma = lumaMap(from.fullRange, to.fullRange);
        return withYcbcrLayout(source.format, [&]<YcbcrLayout S>() { ycbcrToLuma<S>(source, destination, luma); });
    }
    if (from.kind == PixelLayout::Kind::luma && to.kind == PixelLayout::Kind::ycbcr) {
        const RangeMap luma = lumaMap(from.fullRange, to.fullRange);
        return withYcbcrLayout(destination.format, [&]<YcbcrLayout D>() { lumaToYcbcr<D>(source, destination, luma); });
    }
    // Also taken when only the range differs: the rows then match one to one and just the two maps
    // change the samples.
    if (from.kind == PixelLayout::Kind::ycbcr && to.kind == PixelLayout::Kind::ycbcr) {
        const RangeMap luma = lumaMap(from.fullRange, to.fullRange);
        const RangeMap chroma = chromaMap(from.fullRange, to.fullRange);
        return withYcbcrLayout(source.format, [&]<YcbcrLayout S>() {
            withYcbcrLayout(
                destination.format, [&]<YcbcrLayout D>() { ycbcrToYcbcr<S, D>(source, destination, luma, chroma); });
        });
    }
    return false;
}

} // namespace pixeltransfer

/*
 * Runs the image processors on small synthetic frames and compares their output, within a small
 * tolerance, with the same arithmetic done on the CPU. For the chroma key, greenScreen paints the
 * frame, keep turns each pixel into a hard 0 or 1, and two blurred passes make the expected mask;
 * the degreen test works out its expected green channel inline. The other tests cover graphics
 * processor names read from a made-up device tree, a holder for a buffer and its texture, and the
 * file names of videos with alpha. Each test builds its own objects, so their order does not
 * matter.
 */
#include "OrbiskCorvex/core/processors/ZVKImageProcessor.h"
#include "OrbiskCorvex/core/utilities/GSGPU.h"
#include "OrbiskCorvex/tests/ZVKGpuTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

using namespace gputest;
using cpuref::Color;

namespace {

// The mask shader's keep value for an RGB colour against pure green, threshold t, no smoothing.
float keep(const Color& c, float threshold)
{
    // Drops brightness and leaves two colour-difference values, so the distance below compares hue
    // and saturation but not luma. Pure green gives about (-0.418, -0.331).
    auto crcb = [](float r, float g, float b) {
        const float y = 0.2989f * r + 0.5866f * g + 0.1145f * b;
        return std::array<float, 2> { 0.7132f * (r - y), 0.5647f * (b - y) };
    };
    const auto key = crcb(0, 1, 0);
    const auto px = crcb(c[0], c[1], c[2]);
    // The comparison is strict: a colour exactly at the threshold is kept. With the default
    // 0.474627, the subject (0.85, 0.6, 0.5) lies about 0.60 from green and gives 1, while (0.3,
    // 0.5, 0.3) lies about 0.43 away and gives 0.
    return std::hypot(px[0] - key[0], px[1] - key[1]) < threshold ? 0.0f : 1.0f;
}

// One pass of a separable Gaussian blur along a single axis; calling it once per axis gives the
// full two-dimensional blur. Each pass returns quantized values, so the second pass starts from
// the rounded result of the first.
cpuref::Image blurred(const cpuref::Image& in, bool horizontal)
{
    const float sigma = 1.5f;
    const int radius = 5;
    // Only the centre and one side are stored, since the kernel is symmetric; the offset i is
    // looked up as abs(i).
    std::vector<float> w(radius + 1);
    float sum = 0;
    for (int i = 0; i <= radius; ++i) {
        w[i] = std::exp(-float(i * i) / (2 * sigma * sigma));
        // The centre weight counts once and each other weight twice, for its two sides. Dividing
        // by this sum makes the eleven weights add up to one, so flat areas keep their value.
        sum += i ? 2 * w[i] : w[i];
    }
    cpuref::Image out(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            Color acc {};
            for (int i = -radius; i <= radius; ++i) {
                // Samples beyond the border repeat the edge pixel: at x = 0 the offsets -5 to 0
                // all read column 0. Without the clamp the reads would leave the image.
                const int sx = horizontal ? std::clamp(x + i, 0, in.width - 1) : x;
                const int sy = horizontal ? y : std::clamp(y + i, 0, in.height - 1);
                for (int k = 0; k < 4; ++k)
                    acc[k] += in.at(sx, sy)[k] * w[std::abs(i)] / sum;
            }
            out.at(x, y) = acc;
        }
    return cpuref::quantized(out);
}

// Green screen with a reddish subject in the middle and a greenish-grey one at the right.
cpuref::Image greenScreen(int width, int height)
{
    // At the 48 x 32 used below, the subject covers x 10 to 23 and y 8 to 23, and the grey patch x
    // 36 to 43 and y 4 to 11. The probe points of the mask test depend on these places.
    cpuref::Image frame(width, height, { 0, 1, 0, 1 });
    for (int y = 8; y < height - 8; ++y)
        for (int x = 10; x < width / 2; ++x)
            frame.at(x, y) = { 0.85f, 0.6f, 0.5f, 1 };
    for (int y = 4; y < 12; ++y)
        for (int x = width - 12; x < width - 4; ++x)
            frame.at(x, y) = { 0.3f, 0.5f, 0.3f, 1 };
    return cpuref::quantized(frame);
}

// Counts the calls only; neither the processor nor the parameter that changed is recorded.
struct RecordingDelegate : ZVKImageProcessorDelegate {
    int notices = 0;
    void imageProcessorParametersChanged(ZVKImageProcessor*) override { ++notices; }
};

TEST(ZVKChromaKeyImageProcessor, MaskIsZeroOnGreenAndFullOnTheSubject)
{
    auto processor = ZVKChromaKeyImageProcessor::create();
    ASSERT_NE(processor, nullptr);
    const int W = 48, H = 32;
    const auto frame = greenScreen(W, H);
    auto input = bufferFromImage(frame);
    auto mask = processor->processPixelBuffer(input.get());
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width(), W);
    EXPECT_EQ(mask->height(), H);

    cpuref::Image raw(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Reads the quantized frame, the same values the processor is given, so rounding of
            // the input cannot show up as a difference.
            const float k = keep(frame.at(x, y), ZVKChromaKeyImageProcessor::kDefaultThresholdSensitivity);
            raw.at(x, y) = { k, k, k, 1 };
        }
    const auto expected = blurred(blurred(raw, true), false);
    // Filled in by maxDifference and printed on failure, to show where the masks differ.
    int px = -1, py = -1;
    EXPECT_LE(cpuref::maxDifference(*mask, expected, &px, &py), 2) << px << "," << py;
    // Rows are stepped by bytesPerRow, which may be larger than width * 4. The expected mask is
    // equal in red, green and blue, so looking at byte 1 alone is enough.
    auto value = [&](int x, int y) { return int(mask->baseAddress()[y * mask->bytesPerRow() + x * 4 + 1]); };
    // Both probes sit further than the blur radius of 5 from an edge in the mask: (2, 2) is 8
    // columns from the subject, and (16, 16) is at least 6 pixels inside it. They therefore show
    // the unblurred extremes.
    EXPECT_LE(value(2, 2), 1); // deep in the green
    EXPECT_GE(value(16, 16), 254); // inside the subject
    EXPECT_LT(value(W - 8, 8), 200); // greenish grey is partly keyed at this threshold

    // The mask is its own refinement; a second mask is a distinct buffer.
    auto refined = processor->postprocessMaskBuffer(mask.get(), input.get());
    EXPECT_EQ(refined.get(), mask.get());
    auto second = processor->processPixelBuffer(input.get(), false);
    EXPECT_NE(second.get(), mask.get());

    // A buffer created with this other pixel format and a null buffer both give an empty result.
    auto yuv = platform::PixelBuffer::create(8, 8, 0x34323076);
    EXPECT_FALSE(processor->processPixelBuffer(yuv.get()));
    EXPECT_FALSE(processor->processPixelBuffer(nullptr));
}

TEST(ZVKChromaKeyImageProcessor, ParametersNotifyTheDelegateOnlyOnChange)
{
    auto processor = ZVKChromaKeyImageProcessor::create();
    EXPECT_TRUE(processor->colorToReplace()->isEqualToColor(ZVKColor::greenColor().get()));
    EXPECT_FLOAT_EQ(processor->thresholdSensitivity(), 0.474627f);
    EXPECT_EQ(processor->smoothing(), 0.0f);
    EXPECT_TRUE(processor->degreenEnabled());

    auto delegate = std::make_shared<RecordingDelegate>();
    processor->setDelegate(delegate);
    // A new but equal colour object must count as no change, so colours have to be compared by
    // value and not by pointer.
    processor->setColorToReplace(ZVKColor::colorWithR(0, 1, 0, 1)); // equal colour
    processor->setThresholdSensitivity(0.474627f);
    processor->setSmoothing(0);
    processor->setDegreenEnabled(true);
    EXPECT_EQ(delegate->notices, 0);
    processor->setColorToReplace(ZVKColor::blueColor());
    processor->setThresholdSensitivity(0.3f);
    processor->setSmoothing(0.1f);
    processor->setDegreenEnabled(false);
    // One notice for each of the four setters above; changes are not merged.
    EXPECT_EQ(delegate->notices, 4);

    // As a drawing step it binds the keying state and four parameters (green-spill off: 0).
    ZVKRenderCommandEncoder encoder;
    processor->processInRenderCommandEncoder(encoder);
    EXPECT_EQ(encoder.fragmentBuffersCount(), 4u);

    // The base class has no processing of its own: both calls answer empty even for a valid frame.
    ZVKImageProcessor base;
    auto frame = platform::PixelBuffer::create(4, 4);
    EXPECT_FALSE(base.processPixelBuffer(frame.get()));
    EXPECT_FALSE(base.postprocessMaskBuffer(frame.get(), frame.get()));
}

TEST(ZVKDegreenProcessor, CutsGreenSpillAboveTheThreshold)
{
    auto processor = ZVKDegreenProcessor::create();
    ASSERT_NE(processor, nullptr);
    auto source = cpuref::testPattern(20, 10, 2);
    for (int x = 0; x < 20; ++x)
        source.at(x, 0) = { 0.2f, 0.9f, 0.3f, 1 }; // strong spill on the first row
    source = cpuref::quantized(source);
    auto input = bufferFromImage(source);
    for (float threshold : { 0.0f, 1.0f, 10.0f }) {
        SCOPED_TRACE(threshold);
        auto out = processor->createDegreenedPixelBufferFrom(input.get(), threshold);
        ASSERT_TRUE(out);
        cpuref::Image expected = source;
        // Green may exceed the larger of red and blue by at most threshold * 0.03. For the first
        // row (0.2, 0.9, 0.3) it drops to 0.3, 0.33 and 0.6 at thresholds 0, 1 and 10; pixels
        // already below the limit stay as they are.
        for (auto& c : expected.pixels)
            c[1] = std::min(c[1], std::max(c[0], c[2]) + threshold * 0.03f);
        EXPECT_LE(cpuref::maxDifference(*out, expected), 1);
    }
    // Three calls with one frame size need a single configuration; the threshold does not cause
    // another.
    EXPECT_EQ(processor->rendererConfigurationsCount(), 1u);

    // Each call answers its own buffer, of the frame's size; the renderer follows size changes.
    auto first = processor->createDegreenedPixelBufferFrom(input.get(), 0);
    auto other = bufferFromImage(cpuref::testPattern(8, 6));
    auto small = processor->createDegreenedPixelBufferFrom(other.get(), 0);
    auto again = processor->createDegreenedPixelBufferFrom(input.get(), 0);
    ASSERT_TRUE(first && small && again);
    EXPECT_NE(first.get(), again.get());
    EXPECT_EQ(small->width(), 8);
    EXPECT_EQ(again->width(), 20);
    // One for 20 x 10, one for 8 x 6 and one for the return to 20 x 10: only the latest size is
    // kept, so alternating sizes configures the renderer each time.
    EXPECT_EQ(processor->rendererConfigurationsCount(), 3u);
    auto yuv = platform::PixelBuffer::create(8, 8, 0x34323076);
    EXPECT_FALSE(processor->createDegreenedPixelBufferFrom(yuv.get(), 1));
}

TEST(GSGPU, NamesIntegratedAndDiscreteProcessorsFromThePciTree)
{
    struct Dir {
        Dir()
        {
            // mkdtemp writes the final name into this array, so it has to be writable. The array
            // ends with the constructor, but root holds its own copy of the text.
            char name[] = "/tmp/gsgpu-XXXXXX";
            root = mkdtemp(name);
        }
        ~Dir() { std::filesystem::remove_all(root); }
        const std::filesystem::path& path() const { return root; }
        std::filesystem::path root;
    } dir;
    auto device
        = [&](const std::string& slot, const std::string& cls, const std::string& vendor, const std::string& id) {
              auto path = dir.path() / "devices" / slot;
              std::filesystem::create_directories(path);
              // Each stream is a temporary that closes at the end of its statement, so the files
              // are complete before the scan reads them.
              std::ofstream(path / "class") << cls << "\n";
              std::ofstream(path / "vendor") << vendor << "\n";
              std::ofstream(path / "device") << id << "\n";
          };
    // Classes 0x0300 and 0x0302 are both listed, so the filter must not insist on a single display
    // subclass.
    device("0000:00:02.0", "0x030000", "0x8086", "0x9a49");
    device("0000:01:00.0", "0x030200", "0x10de", "0x1f95");
    device("0000:00:1f.3", "0x040300", "0x8086", "0xa0c8"); // audio: not a display
    std::ofstream(dir.path() / "pci.ids")
        << "# ids\n8086  Intel Corporation\n\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
           "10de  NVIDIA Corporation\n\t1f95  TU117M [GeForce GTX 1650 Ti Mobile]\n";
    const auto names = GSGPU::scanGPUNames(dir.path() / "devices", dir.path() / "pci.ids");
    // Names follow the order of the slots, and the vendor is shortened: "Intel Corporation"
    // becomes "Intel".
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "Intel TigerLake-LP GT2 [Iris Xe Graphics]", "NVIDIA TU117M [GeForce GTX 1650 Ti Mobile]" }));
    EXPECT_EQ(GSGPU::integratedNameAmong(names), names[0]);
    EXPECT_EQ(GSGPU::discreteNameAmong(names), names[1]);

    // A name with a bare device id still counts as a discrete processor, and a missing device
    // directory gives an empty list.
    const std::vector<std::string> single { "AMD 0x73bf" };
    EXPECT_EQ(GSGPU::integratedNameAmong(single), std::nullopt);
    EXPECT_EQ(GSGPU::discreteNameAmong(single), single[0]);
    EXPECT_EQ(GSGPU::scanGPUNames(dir.path() / "missing", dir.path() / "pci.ids"), std::vector<std::string> {});
    // Compares two answers about the machine running the test, so it holds with or without a
    // discrete processor.
    EXPECT_EQ(ZVKImageProcessor::currentDeviceMeetsRecommendedPerformanceRequirements(),
        GSGPU::discreteGPUName().has_value());
}

TEST(ZVKRenderableViewBuffer, KeepsItsBufferAndTextureAlive)
{
    ZVKMetalTextureCacheRef cache;
    ZVKMetalTextureCacheCreate(&cache);
    auto buffer = platform::PixelBuffer::create(6, 3);
    ZVKMetalTextureRef texture;
    ASSERT_EQ(cache->createTextureFromImage(buffer.get(), 80, 6, 3, 0, &texture), 0);
    // Taken before the move, because buffer no longer holds the object afterwards.
    platform::PixelBuffer* raw = buffer.get();
    ZVKRenderableViewBuffer holder(std::move(buffer), std::move(texture));
    EXPECT_EQ(holder.pixelBuffer(), raw);
    EXPECT_EQ(holder.size(), (platform::Size { 6, 3 }));
    EXPECT_NE(holder.metalTexture(), nullptr);
}

} // namespace

#include "OrbiskCorvex/core/utilities/ZVKAlphaLayer.h"

namespace {

TEST(ZVKAlphaLayer, SubExtensionNaming)
{
    struct Case {
        const char* path;
        bool contains;
        const char* added;
    };
    // The sub-extension goes in front of the last extension and is matched by case, so
    // "clip.RGBA.mov" still gains one. A name without an extension is left alone, and dots in
    // directory names do not count.
    for (const Case& c : { Case { "clip.rgba.mov", true, "clip.rgba.mov" }, Case { "clip.mov", false, "clip.rgba.mov" },
             Case { "clip", false, "clip" }, Case { "clip.RGBA.mov", false, "clip.RGBA.rgba.mov" },
             Case { "/a.b/clip.mp4", false, "/a.b/clip.rgba.mp4" }, Case { "/a.rgba/clip", false, "/a.rgba/clip" } }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(containsAlphaLayerSubExtension(c.path), c.contains);
        EXPECT_EQ(videoContainsAlpha(c.path), c.contains);
        EXPECT_EQ(stringByAddingAlphaLayerSubExtension(c.path), c.added);
        // The same names as file URLs.
        const QUrl url = QUrl::fromLocalFile(QString("/movies/") + c.path);
        EXPECT_EQ(containsAlphaLayerSubExtension(url), c.contains);
        EXPECT_EQ(videoContainsAlpha(url), c.contains);
        EXPECT_EQ(URLByAddingAlphaLayerSubExtension(url), QUrl::fromLocalFile(QString("/movies/") + c.added));
    }
    bool ran = false;
    performOnMainQueueAvoidingDeadlock([&] { ran = true; }); // no application: at once
    EXPECT_TRUE(ran);
}

} // namespace

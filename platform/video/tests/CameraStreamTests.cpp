/*
 * Tests the camera stream and the translation of caps into camera formats. Hand-made samples over
 * local memory show that a wrapped frame shares the buffer and gives it back; GStreamer's test
 * source stands in for a camera when checking delivery, suspending, and stopping and restarting.
 * Handlers run outside the test's own flow, so what they share with it is atomic or behind a
 * mutex.
 */
#include "platform/core/PixelFormat.h"
#include "platform/video/CameraCaps.h"
#include "platform/video/CameraStream.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gst/gst.h>

using platform::CameraFormat;
using platform::CameraStream;
namespace PixelFormat = platform::PixelFormat;

namespace {

// Counts how often GStreamer lets go of the wrapped memory.
struct Released {
    int count = 0;
    static void notify(gpointer data) { ++static_cast<Released*>(data)->count; }
};

// Wraps `memory` without copying it, so both it and `released` must outlive the sample and every
// frame made from it.
GstSample* sampleOver(std::vector<uint8_t>& memory, const char* format, int width, int height, Released& released)
{
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GstMemoryFlags(0), memory.data(), memory.size(), 0, memory.size(), &released, Released::notify);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, width,
        "height", G_TYPE_INT, height, "framerate", gst_fraction_get_type(), 30, 1, nullptr);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    // The sample holds references of its own, so the caller has only the sample to release.
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    return sample;
}

} // namespace

TEST(CameraStream, FramesAreTheMappedBuffersAndGoBackWithTheLastReference)
{
    gst_init(nullptr, nullptr);
    struct Case {
        const char* gstFormat;
        uint32_t pixelFormat;
        int rowBytes; // GStreamer's default stride for 6 pixels
    };
    // Six pixels take 6 * 4 = 24 bytes in BGRA and 6 * 2 = 12 in UYVY.
    const Case cases[] = { { "BGRA", PixelFormat::bgra32, 24 }, { "UYVY", PixelFormat::uyvy422, 12 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gstFormat);
        std::vector<uint8_t> memory(size_t(c.rowBytes) * 4, 0x5a);
        Released released;
        GstSample* sample = sampleOver(memory, c.gstFormat, 6, 4, released);
        auto frame = CameraStream::wrapSample(sample);
        // Dropped before the checks, so that only the frame can still be keeping the buffer.
        gst_sample_unref(sample);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->pixelFormat(), c.pixelFormat);
        EXPECT_EQ(frame->width(), 6);
        EXPECT_EQ(frame->bytesPerRow(), c.rowBytes);
        EXPECT_EQ(frame->baseAddress(), memory.data()) << "not copied";
        EXPECT_EQ(released.count, 0) << "the frame keeps the buffer";
        frame = nullptr;
        EXPECT_EQ(released.count, 1);
    }

    // Exactly one I420 frame of 6x4: rows of 8 bytes for luma make 32, and two chroma planes of
    // two 4-byte rows add 16, 48 in all. The refusal is therefore due to the format, not to a
    // short buffer.
    std::vector<uint8_t> planar(6 * 4 * 2);
    Released released;
    GstSample* sample = sampleOver(planar, "I420", 6, 4, released);
    EXPECT_FALSE(CameraStream::wrapSample(sample)) << "planar frames are converted by the pipeline, not wrapped";
    gst_sample_unref(sample);
    // A refused sample must leave no reference behind.
    EXPECT_EQ(released.count, 1);
}

TEST(CameraStream, DeliversTheFormatAskedForAndNothingWhileSuspended)
{
    for (const uint32_t format : { PixelFormat::bgra32, PixelFormat::uyvy422 }) {
        SCOPED_TRACE(platform::pixelFormatName(format));
        std::mutex mutex;
        std::vector<platform::PixelBufferRef> frames;
        CameraStream::Request request;
        request.sourceDescription = "videotestsrc is-live=true pattern=solid-color";
        request.format = CameraFormat { 64, 48, { { 1, 30 } }, format };
        request.rateNumerator = 30;
        // The stream is declared after the mutex and the list its handler uses, so it is destroyed
        // before them.
        auto stream = CameraStream::open(request, [&](platform::PixelBufferRef frame) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
        });
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->start());
        auto count = [&] {
            std::lock_guard lock(mutex);
            return frames.size();
        };
        ASSERT_TRUE_WITHIN(count() >= 2, 5000);
        {
            // Held only for this block: count() and the handler lock the same mutex, which is not
            // recursive.
            std::lock_guard lock(mutex);
            EXPECT_EQ(frames.front()->pixelFormat(), format);
            EXPECT_EQ(frames.front()->width(), 64);
            EXPECT_EQ(frames.front()->height(), 48);
            frames.clear();
        }
        stream->setSuspended(true);
        // A frame already past the valve may still come; after that, none.
        QTest::qWait(100);
        // The baseline is read after the grace period, so a late frame counts towards it and not
        // as a failure.
        const size_t settled = count();
        QTest::qWait(300);
        EXPECT_EQ(count(), settled);
        stream->setSuspended(false);
        // More frames than the baseline can only have come after resuming.
        ASSERT_TRUE_WITHIN(count() > settled, 5000);
        EXPECT_FALSE(stream->hasFailed());
    }
}

TEST(CameraStream, StopsFromInsideItsOwnHandlerAndRestarts)
{
    std::atomic<int> frames { 0 };
    std::atomic<bool> stopped { false };
    // The handler reaches the stream through this variable, so open() must have filled it before
    // start() lets frames in.
    std::unique_ptr<CameraStream> stream;
    CameraStream::Request request;
    request.sourceDescription = "videotestsrc is-live=true";
    request.format = CameraFormat { 32, 24, {}, PixelFormat::bgra32 };
    stream = CameraStream::open(request, [&](platform::PixelBufferRef) {
        // The owner stops (and waits for) the stream from its frame: the thread is not joined by itself.
        if (++frames == 1) {
            stream->stop();
            stream->join();
            stopped = true;
        }
    });
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE_WITHIN(stopped.load(), 5000);
    QTest::qWait(200);
    EXPECT_EQ(frames.load(), 1) << "no frame after stop";
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE_WITHIN(frames.load() > 1, 5000);
    // Ends the stream while the counters its handler writes to still exist.
    stream.reset();
}

TEST(CameraCaps, FormatsAndRatesComeFromEveryCapsStructure)
{
    gst_init(nullptr, nullptr);
    // Covers a list of rates, a range, a single fraction and a structure without a size. The last
    // gives no format, so four structures make three entries.
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=UYVY,width=1280,height=720,framerate={30/1,15/1};"
                                         "image/jpeg,width=640,height=480,framerate=[1/1,60/1];"
                                         "video/x-raw,format=YUY2,width=320,height=240,framerate=30000/1001;"
                                         "video/x-raw,format=BGRA");
    const auto formats = platform::cameraFormatsFromCaps(caps);
    gst_caps_unref(caps);
    // A single rate becomes a range with equal ends: 30/1 gives 30 to 30, and 30000/1001 gives
    // about 29.97 at both ends. YUY2 appears under the code 'yuvs'.
    const std::vector<CameraFormat> expected {
        { 1280, 720, { { 30, 30 }, { 15, 15 } }, PixelFormat::uyvy422 },
        { 640, 480, { { 1, 60 } }, CameraFormat::jpegFormat },
        { 320, 240, { { 30000.0 / 1001, 30000.0 / 1001 } }, platform::fourCharCode('y', 'u', 'v', 's') },
    };
    EXPECT_EQ(formats, expected);
    EXPECT_EQ(platform::cameraCapsDescription(expected[0], 30, 1),
        "video/x-raw,format=UYVY,width=1280,height=720,framerate=30/1");
    // A rate of 0 leaves the framerate out of the description.
    EXPECT_EQ(platform::cameraCapsDescription(expected[1], 0, 1), "image/jpeg,width=640,height=480");
}

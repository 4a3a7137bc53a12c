// Cost of showing one 720p call frame: YUV to BGRA on the decoder thread, at full size and
// shrunk to cover a 420-pixel view; and a VP8 frame's way from the decoder to the painted view.
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/WebRTCOutputView.h"
#include "testing/EventLoopWait.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <api/video/video_bitrate_allocation.h>
#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_decoder.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/codecs/vp8/include/vp8.h>
#include <modules/video_coding/include/video_error_codes.h>

namespace {

// Builds a still picture with varied luma and flat chroma, in either of the two layouts that the
// conversion benchmarks compare.
webrtc::VideoFrame frame720(bool nv12)
{
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    if (nv12) {
        auto b = webrtc::NV12Buffer::Create(1280, 720);
        // Fills by stride, so padding at the row ends is written too. The value wraps at 256: i =
        // 36 gives 252 and i = 37 gives 259 - 256 = 3.
        for (int i = 0; i < b->StrideY() * 720; ++i)
            b->MutableDataY()[i] = uint8_t(i * 7);
        // Chroma has half the rows, 360. NV12 interleaves U and V in one plane, so both are 100
        // here, while the I420 branch gives V its own 150.
        std::fill_n(b->MutableDataUV(), b->StrideUV() * 360, uint8_t(100));
        buffer = b;
    } else {
        auto b = webrtc::I420Buffer::Create(1280, 720);
        for (int i = 0; i < b->StrideY() * 720; ++i)
            b->MutableDataY()[i] = uint8_t(i * 7);
        std::fill_n(b->MutableDataU(), b->StrideU() * 360, uint8_t(100));
        std::fill_n(b->MutableDataV(), b->StrideV() * 360, uint8_t(150));
        buffer = b;
    }
    return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(0).build();
}

void BM_I420ToBGRA720p(benchmark::State& state)
{
    // Built outside the loop, so only the conversion is timed. DoNotOptimize keeps the compiler
    // from dropping the unused result.
    const auto frame = frame720(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvo::convertToBGRA(frame));
}
BENCHMARK(BM_I420ToBGRA720p)->Unit(benchmark::kMillisecond);

void BM_NV12ToBGRA720p(benchmark::State& state)
{
    const auto frame = frame720(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvo::convertToBGRA(frame));
}
BENCHMARK(BM_NV12ToBGRA720p)->Unit(benchmark::kMillisecond);

void BM_I420ToBGRA720pForA420View(benchmark::State& state)
{
    // The source is the same as at full size, so the difference between the two results is the
    // effect of the target size. Covering a 420 square takes 1280x720 down to about 747x420.
    const auto frame = frame720(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvo::convertToBGRA(frame, QSize(420, 420)));
}
BENCHMARK(BM_I420ToBGRA720pForA420View)->Unit(benchmark::kMillisecond);

// A 720p picture that moves a little every frame, as a camera's would.
webrtc::VideoFrame movingFrame(int index)
{
    // A checkerboard of 32-pixel cells in luma 40 and 200 that shifts by 4 pixels a frame. The top
    // left pixel is 40 at index 0 and turns 200 at index 8, when 8 * 4 / 32 reaches 1.
    auto b = webrtc::I420Buffer::Create(1280, 720);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            b->MutableDataY()[y * b->StrideY() + x] = uint8_t(((x + index * 4) / 32 + y / 32) % 2 ? 200 : 40);
    std::fill_n(b->MutableDataU(), b->StrideU() * 360, uint8_t(90 + index % 30));
    std::fill_n(b->MutableDataV(), b->StrideV() * 360, uint8_t(160));
    // Both clocks advance by a thirtieth of a second per frame: 3000 ticks of the 90 kHz RTP clock
    // and 33333 microseconds.
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(b)
        .set_timestamp_rtp(uint32_t(index * 3000))
        .set_timestamp_us(index * 33333)
        .build();
}

struct Collector : webrtc::EncodedImageCallback {
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override
    {
        // Keeps a copy, as the reference is only lent for the duration of the call.
        images.push_back(image);
        return Result(Result::OK);
    }
    std::vector<webrtc::EncodedImage> images;
};

// Two seconds of 720p VP8, starting with a key frame.
std::vector<webrtc::EncodedImage> encodedSeconds()
{
    // Returns an empty list when the encoder cannot be initialised, which BM_DecodeToPaint720p
    // reports as a skipped run.
    auto encoder = webrtc::VP8Encoder::Create();
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecVP8;
    codec.width = 1280;
    codec.height = 720;
    codec.maxFramerate = 30;
    // These rates are in kilobits per second, while SetBitrate below takes bits: 1500 here and
    // 1'500'000 there are the same rate.
    codec.startBitrate = 1500;
    codec.minBitrate = 300;
    codec.maxBitrate = 2500;
    codec.mode = webrtc::VideoCodecMode::kRealtimeVideo;
    *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
    Collector collector;
    encoder->RegisterEncodeCompleteCallback(&collector);
    if (encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 2, 1200))
        != WEBRTC_VIDEO_CODEC_OK)
        return {};
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, 1'500'000);
    encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
    // 60 frames at 30 per second make the two seconds. Only the first is requested as a key frame;
    // the rest are deltas that need the frames before them, so they must be decoded in order.
    for (int i = 0; i < 60; ++i) {
        const std::vector<webrtc::VideoFrameType> types { i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                                 : webrtc::VideoFrameType::kVideoFrameDelta };
        encoder->Encode(movingFrame(i), &types);
    }
    encoder->Release();
    return collector.images;
}

// The call's remote view, noting when it last painted.
class TimedView : public kalvo::WebRTCOutputView {
public:
    int painted = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        kalvo::WebRTCOutputView::paintEvent(event);
        // Counted after the base class has painted, so a changed count means that the frame's
        // painting is done.
        ++painted;
    }
};

struct ToView : webrtc::DecodedImageCallback {
    explicit ToView(TimedView& view)
        : view(view)
    {
    }
    int32_t Decoded(webrtc::VideoFrame& frame) override
    {
        view.OnFrame(frame);
        return 0;
    }
    TimedView& view;
};

// From handing an encoded frame to the decoder until the view has painted it: decode, YUV to
// BGRA sized for the view, the hand-over to the main thread and the paint. p50/p95 in ms.
void BM_DecodeToPaint720p(benchmark::State& state)
{
    const auto images = encodedSeconds();
    if (images.empty()) {
        state.SkipWithError("no VP8 encoder");
        return;
    }
    TimedView view;
    view.resize(480, 270);
    view.show();
    // Handles the events of showing the window before the loop, to keep them out of the first
    // sample.
    QApplication::processEvents();
    auto decoder = webrtc::VP8Decoder::Create();
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecVP8);
    settings.set_number_of_cores(2);
    decoder->Configure(settings);
    ToView sink(view);
    decoder->RegisterDecodeCompleteCallback(&sink);

    std::vector<double> milliseconds;
    size_t next = 0;
    for (auto _ : state) {
        // Read before decoding, so a paint that happens at any point afterwards is noticed.
        const int before = view.painted;
        QElapsedTimer timer;
        timer.start();
        decoder->Decode(images[next], false, 0);
        // Going back to index 0 lands on the key frame, so the decoder can start the sequence
        // again without the preceding pictures.
        next = (next + 1) % images.size();
        // Waits at most a second. A frame that is not painted in that time does not hang the run
        // but enters the samples as about 1000 ms.
        testing_support::runEventsUntil(
            std::chrono::steady_clock::now() + std::chrono::seconds(1), [&] { return view.painted != before; });
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        milliseconds.push_back(elapsed);
        // Manual timing expects seconds, hence the division of the milliseconds.
        state.SetIterationTime(elapsed / 1000);
    }
    decoder->Release();
    std::sort(milliseconds.begin(), milliseconds.end());
    // Picks from the sorted samples by rank: with 300 of them p50 is index 150 and p95 index 285.
    // The minimum keeps a q of 1 inside the list, and the check for an empty list below keeps
    // size() - 1 from wrapping.
    auto at
        = [&](double q) { return milliseconds[std::min(milliseconds.size() - 1, size_t(q * milliseconds.size()))]; };
    if (!milliseconds.empty()) {
        state.counters["p50_ms"] = at(0.50);
        state.counters["p95_ms"] = at(0.95);
    }
}
// A fixed count gives the percentiles the same number of samples in each run.
BENCHMARK(BM_DecodeToPaint720p)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // QApplication picks its platform plugin when constructed, so the fallback for a machine
    // without a display has to be set before it. A platform already chosen in the environment is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever is left is a mistake and stops the
    // run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

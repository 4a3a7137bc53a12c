// Cost of showing one 720p call frame: YUV to BGRA on the decoder thread, at full size and
// shrunk to cover a 420-pixel view.
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/WebRTCOutputView.h"

#include <benchmark/benchmark.h>

namespace {

webrtc::VideoFrame frame720(bool nv12)
{
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    if (nv12) {
        auto b = webrtc::NV12Buffer::Create(1280, 720);
        for (int i = 0; i < b->StrideY() * 720; ++i)
            b->MutableDataY()[i] = uint8_t(i * 7);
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
    const auto frame = frame720(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvo::convertToBGRA(frame, QSize(420, 420)));
}
BENCHMARK(BM_I420ToBGRA720pForA420View)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

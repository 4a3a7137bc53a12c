/*
 * Takes the samples a hook has gathered in its ring, resamples them to 16 kHz mono in 10 ms blocks
 * and hands them over as one buffer per pass. startThread runs drain repeatedly on a thread, and
 * stop ends that.
 */
#include "RemoteAudioForwarder.h"

#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "WebRTCAudioCustomProcessingDelegate.h"

#include <vector>

namespace kalvo {

struct RemoteAudioForwarder::Resampler {
    webrtc::PushResampler<float> resampler;
    // Starts at 0, which no usable rate equals, so the first block sets the resampler up.
    int sourceRate = 0;
    std::vector<float> input;
    std::vector<float> output;
};

namespace {
constexpr int targetRate = 16000;
constexpr int targetBlock = targetRate / 100;
} // namespace

RemoteAudioForwarder::RemoteAudioForwarder(std::shared_ptr<WebRTCAudioCustomProcessingDelegate> hook, Deliver deliver)
    : m_hook(std::move(hook))
    , m_deliver(std::move(deliver))
    , m_resampler(std::make_unique<Resampler>())
{
}

RemoteAudioForwarder::~RemoteAudioForwarder()
{
    // The thread holds a plain pointer to this object and must end first.
    stop();
}

std::unique_ptr<RemoteAudioForwarder> RemoteAudioForwarder::startThread(
    std::shared_ptr<WebRTCAudioCustomProcessingDelegate> hook, Deliver deliver)
{
    auto forwarder = std::make_unique<RemoteAudioForwarder>(std::move(hook), std::move(deliver));
    forwarder->m_thread.start("call-audio-fwd", [raw = forwarder.get()] { raw->drain(); });
    return forwarder;
}

void RemoteAudioForwarder::stop()
{
    m_thread.stop();
}

void RemoteAudioForwarder::drain()
{
    auto& ring = m_hook->ring();
    const int rate = m_hook->sampleRate();
    // Guards the divisions below; a rate such as 11025 has no whole 10 ms block, so its samples
    // are dropped.
    if (rate <= 0 || rate % 100 != 0) {
        ring.clear();
        return;
    }
    const size_t sourceBlock = size_t(rate / 100);
    // At 48000 Hz a block is 480 samples: 1000 waiting give 2 blocks, and 40 stay for the next
    // pass.
    const size_t blocks = ring.available() / sourceBlock;
    if (blocks == 0)
        return;
    auto& r = *m_resampler;
    // Set up again only when the rate changes, which keeps the filter state between blocks.
    if (r.sourceRate != rate) {
        r.resampler.InitializeIfNeeded(rate, targetRate, 1);
        r.sourceRate = rate;
        r.input.resize(sourceBlock);
        r.output.resize(targetBlock);
    }
    platform::PcmBuffer buffer(lipSyncAudioFormat(), int(blocks) * targetBlock);
    float* out = buffer.floatData();
    int length = 0;
    for (size_t b = 0; b < blocks; ++b) {
        ring.read(r.input.data(), sourceBlock);
        const int made = r.resampler.Resample(r.input.data(), sourceBlock, r.output.data(), r.output.size());
        // A block that yields nothing is skipped, so the buffer may end up shorter than its
        // capacity.
        if (made <= 0)
            continue;
        std::copy_n(r.output.data(), made, out + length);
        length += made;
    }
    if (length == 0)
        return;
    buffer.setFrameLength(length);
    m_delivered.fetch_add(uint64_t(length), std::memory_order_relaxed);
    if (m_deliver)
        m_deliver(buffer);
}

} // namespace kalvo

/*
 * Carries the first channel of a call's audio from the WebRTC processing module into a ring
 * buffer. A small adapter, owned by the module, forwards its calls to the hook, which it shares.
 * Initialising opens the hook for blocks, and destroying the adapter closes it again.
 */
#include "WebRTCAudioCustomProcessingDelegate.h"

#include "KalvoCompanion/calls/LibWebRTC.h"

#include <algorithm>

namespace kalvo {

namespace {

class Processor : public webrtc::CustomProcessing {
public:
    explicit Processor(std::shared_ptr<WebRTCAudioCustomProcessingDelegate> hook)
        : m_hook(std::move(hook))
    {
    }
    // The module has no release call: its end is the hook's.
    ~Processor() override { m_hook->release(); }
    void Initialize(int sampleRate, int channels) override { m_hook->initialize(sampleRate, channels); }
    void Process(webrtc::AudioBuffer* audio) override
    {
        // A block without channels has no first channel to read below.
        if (!audio || audio->num_channels() == 0)
            return;
        m_hook->process(audio->channels_const()[0], audio->num_frames());
    }
    std::string ToString() const override { return m_hook->name().toStdString(); }

private:
    std::shared_ptr<WebRTCAudioCustomProcessingDelegate> m_hook;
};

} // namespace

WebRTCAudioCustomProcessingDelegate::WebRTCAudioCustomProcessingDelegate(QString name)
    : m_name(std::move(name))
{
}

void WebRTCAudioCustomProcessingDelegate::initialize(int sampleRate, int channels)
{
    m_sampleRate.store(sampleRate, std::memory_order_release);
    m_channels.store(channels, std::memory_order_release);
    // Stored last with release order, so a reader that sees Processing through state() also sees
    // the rate and channel count set above.
    m_state.store(State::Processing, std::memory_order_release);
}

void WebRTCAudioCustomProcessingDelegate::process(const float* channel0, size_t frames)
{
    if (state() != State::Processing || !channel0) {
        m_ignored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The module's floats use the 16-bit scale.
    while (frames > 0) {
        // Longer blocks go through the fixed scratch buffer in pieces: 2000 frames are written as
        // 960, 960 and 80.
        const size_t count = std::min(frames, maxBlockFrames);
        // Scales -32768 to -1 and 16384 to 0.5.
        for (size_t i = 0; i < count; ++i)
            m_scratch[i] = channel0[i] * (1.0f / 32768.0f);
        m_ring.write(m_scratch, count);
        channel0 += count;
        frames -= count;
    }
}

void WebRTCAudioCustomProcessingDelegate::release()
{
    // Idle comes first, the reverse of initialize, so the hook stops taking blocks before its
    // format is cleared.
    m_state.store(State::Idle, std::memory_order_release);
    m_sampleRate.store(0, std::memory_order_release);
    m_channels.store(0, std::memory_order_release);
}

std::unique_ptr<webrtc::CustomProcessing> WebRTCAudioCustomProcessingDelegate::makeProcessor(
    std::shared_ptr<WebRTCAudioCustomProcessingDelegate> hook)
{
    return std::make_unique<Processor>(std::move(hook));
}

} // namespace kalvo

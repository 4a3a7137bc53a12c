#include "VoiceProcessor.h"

#include <chrono>
#include <ctime>

#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <pthread.h>

namespace kalvo {

namespace {

uint64_t monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

webrtc::AudioProcessing* makeProcessing()
{
    // The echo canceller's suppressor is tuned to let the user's voice through while the
    // companion speaks (barge-in): a near end that dominates is recognised sooner, and both
    // tunings mask less; the linear filter still removes the echo (ERLE stays above 60 dB).
    using Masking = webrtc::EchoCanceller3Config::Suppressor::MaskingThresholds;
    webrtc::EchoCanceller3Config aec;
    aec.suppressor.dominant_nearend_detection.enr_threshold = .1f;
    aec.suppressor.dominant_nearend_detection.snr_threshold = 10.f;
    aec.suppressor.normal_tuning.mask_lf = Masking(.6f, .8f, .4f);
    aec.suppressor.normal_tuning.mask_hf = Masking(.2f, .3f, .4f);
    aec.suppressor.nearend_tuning.mask_lf = Masking(1.5f, 1.6f, .5f);
    aec.suppressor.nearend_tuning.mask_hf = Masking(1.09f, 1.1f, .3f);
    aec.ep_strength.default_len = .3f;
    aec.ep_strength.nearend_len = .3f;
    aec.ep_strength.bounded_erl = true;
    rtc::scoped_refptr<webrtc::AudioProcessing> apm
        = webrtc::AudioProcessingBuilder()
              .SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(aec))
              .Create();
    if (!apm)
        return nullptr;
    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    config.high_pass_filter.enabled = true;
    config.noise_suppression.enabled = true;
    config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
    // No automatic gain: its gain rides the user's level while the companion speaks and
    // distorts what the service hears; the service levels speech itself.
    config.gain_controller2.enabled = false;
    apm->ApplyConfig(config);
    return apm.release();
}

} // namespace

VoiceProcessor::VoiceProcessor(int captureRateHz, int renderRateHz)
    : m_captureRateHz(captureRateHz)
    , m_renderRateHz(renderRateHz)
    , m_apm(makeProcessing(),
          [](webrtc::AudioProcessing* apm) {
              if (apm)
                  apm->Release();
          })
    , m_captureRing(size_t(captureRateHz)) // 1 s
    , m_renderRing(size_t(renderRateHz))
    , m_captureFrame(size_t(captureRateHz / 100))
    , m_renderFrame(size_t(renderRateHz / 100))
{
}

VoiceProcessor::~VoiceProcessor()
{
    stop();
}

void VoiceProcessor::setBlockHandler(int blockFrames, BlockHandler handler)
{
    m_blockFrames = blockFrames;
    m_handler = std::move(handler);
    m_block = platform::PcmBuffer({ platform::SampleFormat::float32, double(m_captureRateHz), 1, false }, blockFrames);
}

void VoiceProcessor::start()
{
    if (m_running.exchange(true))
        return;
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "audio-dsp");
        run();
    });
}

void VoiceProcessor::stop()
{
    if (!m_running.exchange(false))
        return;
    {
        std::lock_guard lock(m_wakeMutex);
        m_pending = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void VoiceProcessor::pushCapture(const float* data, size_t frames)
{
    m_captureRing.write(data, frames);
    if (m_captureRing.available() >= m_captureFrame.size() && !m_pending.exchange(true))
        m_wake.notify_one();
}

void VoiceProcessor::pushRender(const float* data, size_t frames)
{
    m_renderRing.write(data, frames);
}

void VoiceProcessor::processRenderFrame(const float* frame)
{
    if (!m_apm)
        return;
    const webrtc::StreamConfig config(m_renderRateHz, 1);
    const float* const source[] = { frame };
    float output[480 * 2];
    float* const destination[] = { output };
    m_apm->ProcessReverseStream(source, config, config, destination);
}

void VoiceProcessor::processCaptureFrame(float* frame)
{
    if (!m_apm || !m_enabled)
        return;
    const webrtc::StreamConfig config(m_captureRateHz, 1);
    m_apm->set_stream_delay_ms(m_streamDelayMs);
    float* const channels[] = { frame };
    m_apm->ProcessStream(channels, config, config, channels);
}

void VoiceProcessor::run()
{
    while (m_running) {
        {
            std::unique_lock lock(m_wakeMutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_pending.load(); });
            m_pending = false;
        }
        drain();
    }
}

void VoiceProcessor::drain()
{
    if (m_resetRequested.exchange(false)) {
        m_captureRing.clear();
        m_renderRing.clear();
        if (m_block.frameCapacity() > 0)
            m_block.setFrameLength(0);
    }
    const size_t captureFrame = m_captureFrame.size();
    const size_t renderFrame = m_renderFrame.size();
    while (m_captureRing.available() >= captureFrame) {
        // The speaker's output up to now is the echo reference for this microphone frame.
        while (m_renderRing.available() >= renderFrame) {
            m_renderRing.read(m_renderFrame.data(), renderFrame);
            if (m_enabled)
                processRenderFrame(m_renderFrame.data());
        }
        m_captureRing.read(m_captureFrame.data(), captureFrame);
        const uint64_t frameNs
            = monotonicNs() - uint64_t(double(m_captureRing.available() + captureFrame) * 1e9 / m_captureRateHz);
        processCaptureFrame(m_captureFrame.data());
        if (!m_handler || m_blockFrames <= 0)
            continue;
        size_t offset = 0;
        while (offset < captureFrame) {
            const int length = m_block.frameLength();
            if (length == 0)
                m_blockStartNs = frameNs + uint64_t(double(offset) * 1e9 / m_captureRateHz);
            const size_t take = std::min(captureFrame - offset, size_t(m_blockFrames - length));
            std::copy_n(m_captureFrame.data() + offset, take, m_block.floatData() + length);
            m_block.setFrameLength(length + int(take));
            offset += take;
            if (m_block.frameLength() == m_blockFrames) {
                const AudioTime time { m_capturedFrames, double(m_captureRateHz), m_blockStartNs };
                m_handler(m_block, time);
                m_capturedFrames += m_blockFrames;
                m_block.setFrameLength(0);
            }
        }
    }
}

} // namespace kalvo

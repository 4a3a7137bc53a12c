#pragma once

#include "AudioGraph.h"
#include "VoiceProcessor.h"
#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"
#include "platform/audio/SharedPulseContext.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>

namespace kalvo {

// The audio graph on the sound server: the default source captured at its own rate through the
// voice processor, and the player as a 24 kHz stream to the default sink whose buffers complete
// when their last sample is heard (the server's interpolated play position, checked every 10 ms).
class PulseAudioGraph final : public AudioGraph {
public:
    explicit PulseAudioGraph(std::shared_ptr<platform::PulseContext> context = platform::sharedPulseContext());
    ~PulseAudioGraph() override;

    platform::PcmFormat inputNodeInputFormat() const override;
    platform::PcmFormat inputNodeOutputFormat() const override;
    uint32_t inputDeviceID() const override;
    std::optional<QString> setVoiceProcessingEnabled(bool enabled) override;
    bool isVoiceProcessingEnabled() const override { return m_voiceProcessingEnabled; }
    void installTap(uint32_t bufferSize, const platform::PcmFormat& format, TapBlock block) override;
    bool hasTap() const override { return bool(m_tap); }

    bool isPlayerAttached() const override { return m_playerFormat.has_value(); }
    void attachPlayer(const platform::PcmFormat& format) override;
    bool isPlayerPlaying() const override { return m_playerPlaying; }
    void playerPlay() override;
    void playerStop() override;
    void scheduleBuffer(std::shared_ptr<const platform::PcmBuffer> buffer, std::function<void()> completion) override;

    void prepare() override;
    std::optional<platform::Error> start() override;
    void stop() override;
    bool isRunning() const override;

    platform::PcmFormat playerOutputFormat() const override;
    platform::PcmFormat mixerInputFormat() const override;
    platform::PcmFormat mixerOutputFormat() const override;
    platform::PcmFormat outputNodeInputFormat() const override;
    platform::PcmFormat outputNodeOutputFormat() const override;
    uint32_t outputDeviceID() const override;
    QString description() const override;

    void setConfigurationChangeHandler(std::function<void()> handler) override;
    double heardSeconds() const override;

    // The player's stream: a 40 ms buffer refilled 10 ms at a time, started once 10 ms are in.
    static platform::PulseStream::Options speechStreamOptions(uint32_t sampleRateHz);

private:
    struct Entry {
        uint64_t id = 0;
        std::shared_ptr<const platform::PcmBuffer> buffer;
        int offset = 0;
        uint64_t endWriteFrame = 0;
    };
    // Shared with the loop thread; guarded by the loop lock.
    struct PlayerState {
        std::deque<Entry> queued;
        std::deque<Entry> written;
        bool playing = false;
        std::vector<uint64_t> heard;
        bool completionPosted = false;
    };

    void fill(float* output, size_t frames);
    void checkHeard();
    void deliverHeard();
    void complete(const std::vector<uint64_t>& ids);
    void onStreamChanged();
    uint32_t inputRate() const;

    std::shared_ptr<platform::PulseContext> m_context;
    std::unique_ptr<platform::PulseStream> m_capture;
    std::unique_ptr<platform::PulseStream> m_player;
    std::unique_ptr<VoiceProcessor> m_processor;
    platform::PulseContext::EventToken m_events;
    bool m_voiceProcessingEnabled = false;
    TapBlock m_tap;
    uint32_t m_tapSize = 0;
    std::optional<platform::PcmFormat> m_tapFormat;
    std::optional<platform::PcmFormat> m_playerFormat;
    bool m_playerPlaying = false;
    bool m_running = false;
    uint32_t m_inputRate = 0;
    int m_ticks = 0; // loop thread

    PlayerState m_state;
    uint64_t m_nextEntryId = 1;
    std::map<uint64_t, std::function<void()>> m_completions; // main thread
    std::function<void()> m_configurationChanged;
    QObject m_mainContext; // queued calls from the loop thread land here
    QTimer m_debounce;
};

} // namespace kalvo

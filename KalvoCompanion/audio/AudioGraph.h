#pragma once

#include "AudioTime.h"
#include "platform/core/Error.h"
#include "platform/media/PcmBuffer.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// The audio graph the engine drives: a microphone input with voice processing and a tap, one
// player mixed into the speaker output. All methods are called on the main thread; tap blocks
// run on the graph's capture thread, completions and change notices on the main thread.
class AudioGraph {
public:
    using TapBlock = std::function<void(platform::PcmBuffer& buffer, const AudioTime& time)>;
    virtual ~AudioGraph() = default;

    // Input: the device's format, and the format after voice processing.
    virtual platform::PcmFormat inputNodeInputFormat() const = 0;
    virtual platform::PcmFormat inputNodeOutputFormat() const = 0;
    virtual uint32_t inputDeviceID() const = 0;
    // An error text when voice processing cannot be changed.
    virtual std::optional<QString> setVoiceProcessingEnabled(bool enabled) = 0;
    virtual bool isVoiceProcessingEnabled() const = 0;
    // Blocks of `bufferSize` frames in `format` go to `block`; one tap per graph.
    virtual void installTap(uint32_t bufferSize, const platform::PcmFormat& format, TapBlock block) = 0;
    virtual bool hasTap() const = 0;

    // Player: attached and connected to the mixer in `format` once.
    virtual bool isPlayerAttached() const = 0;
    virtual void attachPlayer(const platform::PcmFormat& format) = 0;
    virtual bool isPlayerPlaying() const = 0;
    virtual void playerPlay() = 0;
    // Drops everything scheduled; the dropped buffers' completions have run when it returns.
    virtual void playerStop() = 0;
    // `completion` runs once the buffer's last sample has been heard, or when it was dropped.
    virtual void scheduleBuffer(std::shared_ptr<const platform::PcmBuffer> buffer, std::function<void()> completion)
        = 0;

    virtual void prepare() = 0;
    virtual std::optional<platform::Error> start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // For the diagnostics dump.
    virtual platform::PcmFormat playerOutputFormat() const = 0;
    virtual platform::PcmFormat mixerInputFormat() const = 0;
    virtual platform::PcmFormat mixerOutputFormat() const = 0;
    virtual platform::PcmFormat outputNodeInputFormat() const = 0;
    virtual platform::PcmFormat outputNodeOutputFormat() const = 0;
    virtual uint32_t outputDeviceID() const = 0;
    virtual QString description() const = 0;

    // Runs after the devices or the streams changed.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
    // Seconds of the player's output heard so far (continuous; for traces and benchmarks).
    virtual double heardSeconds() const { return 0; }
};

} // namespace kalvo

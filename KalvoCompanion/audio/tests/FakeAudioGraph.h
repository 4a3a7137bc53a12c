/*
 * Stands in for the audio graph and the audio hardware so that tests control when things happen.
 * The graph queues scheduled buffers with their completions and stores the tap block and the
 * configuration handler, and the test triggers them through hear(), tap and configurationChanged.
 * Everything runs synchronously on the caller's thread. The hardware fake answers lookups from a
 * table the test fills in, with nullopt for an unknown id.
 */
#pragma once

#include "KalvoCompanion/audio/AudioGraph.h"
#include "KalvoCompanion/audio/AudioHardware.h"

#include <deque>
#include <map>

namespace kalvo::testing {

// A scripted graph: the test decides when scheduled buffers are heard and feeds tap blocks.
class FakeAudioGraph final : public AudioGraph {
public:
    struct Scheduled {
        std::shared_ptr<const platform::PcmBuffer> buffer;
        std::function<void()> completion;
    };
    // Kept outside the graph through a shared pointer, so the totals outlive any one graph and add
    // up over several.
    struct Counters {
        int attachCount = 0;
        int tapCount = 0;
        int startCount = 0;
        bool voiceProcessing = false;
    };

    // The input rate is fixed at construction. A rate of 0 makes a graph whose input format is
    // unusable.
    explicit FakeAudioGraph(std::shared_ptr<Counters> counters, double inputRate = 48000)
        : counters(std::move(counters))
        , inputRate(inputRate)
    {
    }

    platform::PcmFormat inputNodeInputFormat() const override
    {
        return { platform::SampleFormat::float32, inputRate, 1, false };
    }
    platform::PcmFormat inputNodeOutputFormat() const override { return inputNodeInputFormat(); }
    uint32_t inputDeviceID() const override { return 7; }
    std::optional<QString> setVoiceProcessingEnabled(bool enabled) override
    {
        counters->voiceProcessing = enabled;
        return std::nullopt;
    }
    bool isVoiceProcessingEnabled() const override { return counters->voiceProcessing; }
    // Stores the block without calling it. The test feeds audio by calling tap itself, and the
    // size and format are kept for checking.
    void installTap(uint32_t size, const platform::PcmFormat& format, TapBlock block) override
    {
        ++counters->tapCount;
        tapSize = size;
        tapFormat = format;
        tap = std::move(block);
    }
    bool hasTap() const override { return bool(tap); }
    bool isPlayerAttached() const override { return attached; }
    void attachPlayer(const platform::PcmFormat&) override
    {
        ++counters->attachCount;
        attached = true;
    }
    bool isPlayerPlaying() const override { return playing; }
    void playerPlay() override { playing = true; }
    // Runs the completions of dropped buffers, so the callback alone does not tell the engine
    // whether a buffer was heard or discarded.
    void playerStop() override
    {
        playing = false;
        // The queue is emptied before any completion runs, so one that schedules a buffer or stops
        // the player again does not disturb the loop.
        auto dropped = std::exchange(scheduled, {});
        for (auto& entry : dropped)
            entry.completion();
    }
    void scheduleBuffer(std::shared_ptr<const platform::PcmBuffer> buffer, std::function<void()> completion) override
    {
        // Buffers are queued whether or not the player is playing, and they stay there until
        // hear() or playerStop() takes them.
        scheduled.push_back({ std::move(buffer), std::move(completion) });
    }
    void prepare() override { }
    std::optional<platform::Error> start() override
    {
        // A refused start changes neither running nor the count, so startCount counts successful
        // starts.
        if (failStart)
            return platform::Error { "Fake", 1, "cannot start" };
        ++counters->startCount;
        running = true;
        return std::nullopt;
    }
    // Stopping the graph leaves the queue and the player's state alone. Pending completions are
    // run by playerStop(), not here.
    void stop() override { running = false; }
    bool isRunning() const override { return running; }
    platform::PcmFormat playerOutputFormat() const override
    {
        return { platform::SampleFormat::float32, 24000, 1, false };
    }
    platform::PcmFormat mixerInputFormat() const override { return playerOutputFormat(); }
    platform::PcmFormat mixerOutputFormat() const override
    {
        return { platform::SampleFormat::float32, 48000, 2, false };
    }
    platform::PcmFormat outputNodeInputFormat() const override { return mixerOutputFormat(); }
    platform::PcmFormat outputNodeOutputFormat() const override { return mixerOutputFormat(); }
    uint32_t outputDeviceID() const override { return 3; }
    QString description() const override { return QStringLiteral("FakeAudioGraph"); }
    void setConfigurationChangeHandler(std::function<void()> handler) override
    {
        configurationChanged = std::move(handler);
    }

    // Plays the first `count` scheduled buffers to the end.
    void hear(size_t count)
    {
        // Asking for more buffers than are queued is allowed and ends early.
        for (size_t i = 0; i < count && !scheduled.empty(); ++i) {
            auto entry = std::move(scheduled.front());
            // The entry leaves the queue before its completion runs, so the completion sees the
            // queue without it and may add to or clear the queue.
            scheduled.pop_front();
            entry.completion();
        }
    }

    std::shared_ptr<Counters> counters;
    double inputRate;
    uint32_t tapSize = 0;
    platform::PcmFormat tapFormat;
    TapBlock tap;
    bool attached = false;
    bool playing = false;
    bool running = false;
    bool failStart = false;
    std::deque<Scheduled> scheduled;
    std::function<void()> configurationChanged;
};

// Devices for the record lookups, as plain tables.
class FakeAudioHardware final : public AudioHardware {
public:
    struct Device {
        QString name;
        QString uid;
        uint32_t transport = 0;
        bool input = false;
        bool output = false;
    };
    // An ordered map, so ids are listed in ascending order and output that depends on the listing
    // is repeatable.
    std::map<uint32_t, Device> devices;
    uint32_t defaultInput = 0;
    uint32_t defaultOutput = 0;
    // When false, listing the devices fails, while lookups by id still work.
    bool listReadable = true;

    std::optional<std::vector<uint32_t>> deviceIDs() const override
    {
        if (!listReadable)
            return std::nullopt;
        std::vector<uint32_t> ids;
        for (const auto& [id, device] : devices)
            ids.push_back(id);
        return ids;
    }
    std::optional<QString> name(uint32_t id) const override
    {
        auto found = devices.find(id);
        return found == devices.end() ? std::nullopt : std::optional(found->second.name);
    }
    std::optional<QString> uid(uint32_t id) const override
    {
        auto found = devices.find(id);
        return found == devices.end() ? std::nullopt : std::optional(found->second.uid);
    }
    std::optional<uint32_t> transportType(uint32_t id) const override
    {
        auto found = devices.find(id);
        return found == devices.end() ? std::nullopt : std::optional(found->second.transport);
    }
    // An unknown device gives nullopt and a known device without streams gives an optional holding
    // false, so a caller has to look at the value and not just at its presence.
    std::optional<bool> hasStreams(uint32_t id, Scope scope) const override
    {
        auto found = devices.find(id);
        if (found == devices.end())
            return std::nullopt;
        return scope == Scope::input ? found->second.input : found->second.output;
    }
    std::optional<uint32_t> defaultDevice(Selector selector) const override
    {
        // An unset default is returned as 0 and not as nullopt, so callers have to treat id 0 as
        // no device.
        return selector == Selector::defaultInput ? defaultInput : defaultOutput;
    }
};

} // namespace kalvo::testing

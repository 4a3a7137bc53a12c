/*
 * Captures the microphone and plays scheduled speech through PulseAudio streams, and reports when
 * a buffer has been heard. Captured frames go from the record stream into the voice processor,
 * which hands blocks to the installed tap. A scheduled buffer moves from queued to written as the
 * loop thread copies it out, then its id moves to heard, and a call queued to the main thread runs
 * its completion. The loop lock guards m_state, while m_completions stays on the main thread.
 * installTap() and attachPlayer() record what is wanted; prepare(), also called by start(), opens
 * the streams for it.
 */
#include "PulseAudioGraph.h"

#include "AudioDevice.h"
#include "AudioFormats.h"
#include "PulseAudioHardware.h"

#include <QMetaObject>

#include <algorithm>
#include <cstring>

namespace kalvo {

namespace {

// delayUpdateTicks counts these periods (50 x 10 ms = 500 ms), so changing this value also changes
// how often the stream delay is refreshed.
constexpr uint64_t heardCheckPeriodUsec = 10000;
constexpr int delayUpdateTicks = 50; // every 500 ms

const QString errorDomain = QStringLiteral("PulseAudio");

platform::PcmFormat floatMono(double rate)
{
    return { platform::SampleFormat::float32, rate, 1, false };
}

} // namespace

PulseAudioGraph::PulseAudioGraph(std::shared_ptr<platform::PulseContext> context)
    : m_context(std::move(context))
{
    // Each notice restarts this 50 ms single shot, so a burst of device changes ends in one
    // handler call, 50 ms after the last notice.
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(50);
    QObject::connect(&m_debounce, &QTimer::timeout, &m_mainContext, [this] {
        if (m_configurationChanged)
            m_configurationChanged();
    });
    if (m_context) {
        m_events = m_context->addEventHandler([this](auto, auto, uint32_t) { onStreamChanged(); });
    }
}

PulseAudioGraph::~PulseAudioGraph()
{
    // No loop-thread callback may run once the streams and the event handler are gone.
    m_events.reset();
    // The processor goes last: fill() uses it from the player's callback and the capture callback
    // holds a raw pointer to it.
    m_player.reset();
    m_capture.reset();
    m_processor.reset();
}

// Returns 0 when there is no server or the default source is not listed, which prepare() takes as
// "no microphone". A listed source that reports no rate counts as 48000.
uint32_t PulseAudioGraph::inputRate() const
{
    if (!m_context)
        return 0;
    const auto server = m_context->serverInfo();
    if (!server)
        return 0;
    for (const auto& source : m_context->sources())
        if (source.name == server->defaultSourceName)
            return source.sampleRateHz ? source.sampleRateHz : 48000;
    return 0;
}

platform::PcmFormat PulseAudioGraph::inputNodeInputFormat() const
{
    // Once prepare() has fixed the rate it is reported from then on, even if the default source
    // changes, until start() clears it after a stream failure.
    const uint32_t rate = m_inputRate ? m_inputRate : inputRate();
    return floatMono(rate);
}

platform::PcmFormat PulseAudioGraph::inputNodeOutputFormat() const
{
    return inputNodeInputFormat();
}

uint32_t PulseAudioGraph::inputDeviceID() const
{
    if (m_capture)
        return PulseAudioHardware::sourceID(m_capture->deviceIndex());
    const auto device = AudioDevice::defaultDevice(AudioDevice::Selector::defaultInput);
    return device ? device.value().id : 0;
}

uint32_t PulseAudioGraph::outputDeviceID() const
{
    if (m_player)
        return PulseAudioHardware::sinkID(m_player->deviceIndex());
    const auto device = AudioDevice::defaultDevice(AudioDevice::Selector::defaultOutput);
    return device ? device.value().id : 0;
}

std::optional<QString> PulseAudioGraph::setVoiceProcessingEnabled(bool enabled)
{
    if (!m_context)
        return QStringLiteral("No sound server");
    // Remembered even without a processor, because prepare() applies it to the one it creates
    // later.
    m_voiceProcessingEnabled = enabled;
    if (m_processor)
        m_processor->setEnabled(enabled);
    return std::nullopt;
}

// Before prepare() this just stores the tap. The capture stream is opened by prepare() when a tap
// is set, and takes its sample rate from the format stored at that moment.
void PulseAudioGraph::installTap(uint32_t bufferSize, const platform::PcmFormat& format, TapBlock block)
{
    m_tapSize = bufferSize;
    m_tapFormat = format;
    m_tap = std::move(block);
    if (m_processor) {
        // The processing thread reads its handler unlocked: swap it while the thread is stopped.
        m_processor->stop();
        m_processor->setBlockHandler(int(m_tapSize), m_tap);
        if (m_running)
            m_processor->start();
    }
}

void PulseAudioGraph::attachPlayer(const platform::PcmFormat& format)
{
    m_playerFormat = format;
}

void PulseAudioGraph::playerPlay()
{
    m_playerPlaying = true;
    if (!m_context)
        return;
    platform::PulseContext::Lock lock(*m_context);
    m_state.playing = true;
}

// Empties all three lists under the loop lock, then runs the completions after releasing it, so
// they do not hold up the loop thread. A deliverHeard() that was already posted finds these ids
// gone and cannot complete them again.
void PulseAudioGraph::playerStop()
{
    m_playerPlaying = false;
    std::vector<uint64_t> dropped;
    if (m_context) {
        platform::PulseContext::Lock lock(*m_context);
        m_state.playing = false;
        for (auto* list : { &m_state.written, &m_state.queued })
            for (const auto& entry : *list)
                dropped.push_back(entry.id);
        // These were heard but their completions have not run yet; they must be taken here for
        // them to have run when this returns.
        dropped.insert(dropped.end(), m_state.heard.begin(), m_state.heard.end());
        m_state.written.clear();
        m_state.queued.clear();
        m_state.heard.clear();
        if (m_player)
            m_player->flush();
    }
    // Ids grow in scheduling order, but the lists were gathered as written, queued, heard. With 1
    // heard, 2 written and 3 queued the vector is 2, 3, 1; sorting makes the completions run as 1,
    // 2, 3.
    std::sort(dropped.begin(), dropped.end());
    complete(dropped);
}

void PulseAudioGraph::scheduleBuffer(
    std::shared_ptr<const platform::PcmBuffer> buffer, std::function<void()> completion)
{
    const uint64_t id = m_nextEntryId++;
    // Stored before the entry is queued, so the completion is in place by the time the loop thread
    // can see the id.
    m_completions.emplace(id, std::move(completion));
    if (!m_context) {
        // With no server nothing will ever be heard, so the completion runs at once, before this
        // method returns.
        complete({ id });
        return;
    }
    platform::PulseContext::Lock lock(*m_context);
    m_state.queued.push_back(Entry { id, std::move(buffer), 0, 0 });
}

// Creates what is wanted and does not exist yet, so repeated calls are harmless. A stream that
// cannot be created leaves its pointer null, which start() turns into an error.
void PulseAudioGraph::prepare()
{
    if (!m_context)
        return;
    if (!m_inputRate)
        m_inputRate = inputRate();
    if (!m_processor && m_inputRate) {
        // fill() feeds the processor at the attached player's rate, so attachPlayer() has to be
        // given the same rate as playerAudioFormat().
        m_processor = std::make_unique<VoiceProcessor>(int(m_inputRate), int(playerAudioFormat().sampleRateHz));
        m_processor->setEnabled(m_voiceProcessingEnabled);
        if (m_tap)
            m_processor->setBlockHandler(int(m_tapSize), m_tap);
    }
    if (m_tap && !m_capture && m_processor) {
        platform::PulseStream::Options options;
        options.direction = platform::PulseStream::Direction::record;
        options.sampleRateHz = uint32_t(m_tapFormat ? m_tapFormat->sampleRateHz : m_inputRate);
        options.bufferMs = 10;
        options.streamName = "Microphone";
        // The capture callback keeps this raw pointer, so m_capture must be reset before
        // m_processor wherever both are dropped.
        VoiceProcessor* processor = m_processor.get();
        auto stream
            = platform::PulseStream::create(m_context, options, nullptr, [processor](const void* data, size_t frames) {
                  processor->pushCapture(static_cast<const float*>(data), frames);
              });
        if (stream) {
            m_capture = std::move(stream.value());
            m_capture->setStateHandler([this] { onStreamChanged(); });
        }
    }
    if (m_playerFormat && !m_player) {
        auto stream = platform::PulseStream::create(
            m_context, speechStreamOptions(uint32_t(m_playerFormat->sampleRateHz)),
            [this](void* output, size_t frames) { fill(static_cast<float*>(output), frames); }, nullptr);
        if (stream) {
            m_player = std::move(stream.value());
            m_player->setStateHandler([this] { onStreamChanged(); });
            m_player->setTimer(heardCheckPeriodUsec, [this] { checkHeard(); });
            // Audio written between a flush and the server's new write position keeps its
            // place on the stream's timeline.
            m_player->setRebaseHandler([this](int64_t delta) {
                // The clamp matters because the field is unsigned: an end of 240 with a delta of
                // -480 would wrap to a huge frame that is never reached. At 0 the entry counts as
                // heard at the next check.
                for (auto& entry : m_state.written)
                    entry.endWriteFrame = uint64_t(std::max<int64_t>(0, int64_t(entry.endWriteFrame) + delta));
            });
        }
    }
}

platform::PulseStream::Options PulseAudioGraph::speechStreamOptions(uint32_t sampleRateHz)
{
    platform::PulseStream::Options options;
    options.sampleRateHz = sampleRateHz;
    options.bufferMs = 40;
    options.requestMs = 10;
    options.prebufferMs = 10;
    options.streamName = "Speech";
    return options;
}

std::optional<platform::Error> PulseAudioGraph::start()
{
    if (!m_context)
        return platform::Error { errorDomain, 1, QStringLiteral("No sound server") };
    if ((m_capture && m_capture->hasFailed()) || (m_player && m_player->hasFailed())) {
        // A stream whose device went away is rebuilt on the current defaults.
        m_capture.reset();
        m_player.reset();
        m_processor.reset();
        // Makes prepare() read the rate of the source that is the default now and build a
        // processor for it.
        m_inputRate = 0;
    }
    prepare();
    // A missing microphone is an error when a tap was installed; without one the graph can run for
    // playback alone.
    if (m_tap && !m_capture)
        return platform::Error { errorDomain, 2, QStringLiteral("The microphone cannot be opened") };
    if (m_playerFormat && !m_player)
        return platform::Error { errorDomain, 3, QStringLiteral("The speaker cannot be opened") };
    // The processor is started before the streams are uncorked, so captured frames meet a running
    // consumer. stop() goes the other way round.
    if (m_processor)
        m_processor->start();
    if (m_capture)
        m_capture->setCorked(false);
    if (m_player)
        m_player->setCorked(false);
    m_running = true;
    return std::nullopt;
}

// Corks the streams but keeps them, and leaves scheduled buffers and their completions pending, so
// start() can resume. Dropping them is the job of playerStop().
void PulseAudioGraph::stop()
{
    if (m_capture)
        m_capture->setCorked(true);
    if (m_player)
        m_player->setCorked(true);
    if (m_processor) {
        m_processor->stop();
        m_processor->resetCapture();
    }
    m_running = false;
}

bool PulseAudioGraph::isRunning() const
{
    if (!m_running)
        return false;
    // m_running stays set when a device disappears, so the streams are asked as well.
    return !(m_capture && m_capture->hasFailed()) && !(m_player && m_player->hasFailed());
}

platform::PcmFormat PulseAudioGraph::playerOutputFormat() const
{
    return m_playerFormat.value_or(playerAudioFormat());
}

platform::PcmFormat PulseAudioGraph::mixerInputFormat() const
{
    return playerOutputFormat();
}

platform::PcmFormat PulseAudioGraph::mixerOutputFormat() const
{
    return outputNodeInputFormat();
}

platform::PcmFormat PulseAudioGraph::outputNodeInputFormat() const
{
    if (!m_context)
        return floatMono(0);
    const auto server = m_context->serverInfo();
    for (const auto& sink : m_context->sinks())
        if (server && sink.name == server->defaultSinkName)
            return { platform::SampleFormat::float32, double(sink.sampleRateHz), sink.channelCount, false };
    return floatMono(0);
}

platform::PcmFormat PulseAudioGraph::outputNodeOutputFormat() const
{
    return outputNodeInputFormat();
}

QString PulseAudioGraph::description() const
{
    QString text = QStringLiteral("PulseAudioGraph: %1, %2\n")
                       .arg(m_context && m_context->isConnected() ? QStringLiteral("connected to the sound server")
                                                                  : QStringLiteral("no sound server"),
                           isRunning() ? QStringLiteral("running") : QStringLiteral("stopped"));
    text += QStringLiteral("  capture: %1, voice processing %2\n")
                .arg(m_capture ? QString::fromStdString(m_capture->deviceName()) : QStringLiteral("none"),
                    m_voiceProcessingEnabled ? QStringLiteral("on") : QStringLiteral("off"));
    text += QStringLiteral("  playback: %1")
                .arg(m_player ? QString::fromStdString(m_player->deviceName()) : QStringLiteral("none"));
    return text;
}

void PulseAudioGraph::setConfigurationChangeHandler(std::function<void()> handler)
{
    m_configurationChanged = std::move(handler);
}

double PulseAudioGraph::heardSeconds() const
{
    if (!m_player)
        return 0;
    // At 24000 Hz, 36000 heard frames give 1.5 s. An unknown position gives 0.
    const auto heard = m_player->heardFrame();
    return heard ? double(*heard) / m_player->options().sampleRateHz : 0;
}

// Runs on the loop thread. Copies queued buffers back to back and stamps each finished one with
// the stream frame where it ends. With 1000 frames written and 480 requested, a front entry with
// 200 left ends at 1200, and a longer next entry gives 280 and stays queued with that offset.
void PulseAudioGraph::fill(float* output, size_t frames)
{
    size_t done = 0;
    const uint64_t startFrame = m_player ? m_player->writtenFrames() : 0;
    while (m_state.playing && done < frames && !m_state.queued.empty()) {
        Entry& entry = m_state.queued.front();
        const int length = entry.buffer ? entry.buffer->frameLength() : 0;
        // An empty or null buffer gives a count of 0 and passes straight to written, so it cannot
        // stall the loop and its completion still runs in turn.
        const size_t count = std::min(frames - done, size_t(std::max(0, length - entry.offset)));
        const float* samples = entry.buffer ? entry.buffer->floatData() : nullptr;
        if (samples)
            std::memcpy(output + done, samples + entry.offset, count * sizeof(float));
        else
            std::memset(output + done, 0, count * sizeof(float));
        entry.offset += int(count);
        done += count;
        if (entry.offset >= length) {
            entry.endWriteFrame = startFrame + done;
            m_state.written.push_back(std::move(entry));
            m_state.queued.pop_front();
        }
    }
    if (done < frames)
        std::memset(output + done, 0, (frames - done) * sizeof(float));
    // Passes on exactly what is played, silence included, so the processor's render signal has no
    // gaps.
    if (m_processor)
        m_processor->pushRender(output, frames);
}

void PulseAudioGraph::checkHeard()
{
    if (!m_player)
        return;
    if (m_processor && ++m_ticks % delayUpdateTicks == 0) {
        // Both latencies are in microseconds and an unknown one counts as 0: 45000 for playback
        // and 12000 for capture give 57 ms.
        const auto playback = m_player->latencyUsec().value_or(0);
        const auto record = m_capture ? m_capture->latencyUsec().value_or(0) : 0;
        m_processor->setStreamDelayMs(int((playback + record) / 1000));
    }
    if (m_state.written.empty())
        return;
    const auto heard = m_player->heardFrame();
    if (!heard)
        return;
    // Entries were written in playing order, so the first one not yet heard ends the search. At
    // heard frame 1200, ends of 1200 and 1680 release just the first.
    while (!m_state.written.empty() && m_state.written.front().endWriteFrame <= *heard) {
        m_state.heard.push_back(m_state.written.front().id);
        m_state.written.pop_front();
    }
    // One delivery is pending at a time; ids heard before it runs join the same list.
    if (!m_state.heard.empty() && !m_state.completionPosted) {
        m_state.completionPosted = true;
        QMetaObject::invokeMethod(
            &m_mainContext, [this] { deliverHeard(); }, Qt::QueuedConnection);
    }
}

void PulseAudioGraph::deliverHeard()
{
    std::vector<uint64_t> ids;
    {
        platform::PulseContext::Lock lock(*m_context);
        // Taking the ids and clearing the flag under one lock means an id added afterwards posts a
        // new delivery instead of being left behind.
        ids.swap(m_state.heard);
        m_state.completionPosted = false;
    }
    complete(ids);
}

void PulseAudioGraph::complete(const std::vector<uint64_t>& ids)
{
    for (uint64_t id : ids) {
        auto found = m_completions.find(id);
        if (found == m_completions.end())
            continue;
        auto completion = std::move(found->second);
        // Erased before the call because a completion may schedule or stop playback, which changes
        // this map.
        m_completions.erase(found);
        if (completion)
            completion();
    }
}

// A QTimer has to be started from its own thread, hence the queued call. Destroying m_mainContext
// discards calls still waiting in the queue.
void PulseAudioGraph::onStreamChanged()
{
    // Loop thread: hand the notice to main, where it is debounced.
    QMetaObject::invokeMethod(
        &m_mainContext, [this] { m_debounce.start(); }, Qt::QueuedConnection);
}

} // namespace kalvo

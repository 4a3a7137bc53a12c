/*
 * Plays pushed buffers through a PulseAudio stream and keeps track of the output devices.
 * pushOutputBuffer() adds to playbackQueue, and the stream's callback drains it through
 * renderInterleaved(), which interleaves planar audio on the way. Device events arrive over the
 * same connection and are handled on m_notifyQueue, where the device information is refreshed and
 * observers are notified. m_queueLock guards the enabled flag and the latencies, while
 * m_enableLock keeps whole on/off switches apart. Output starts disabled, and buffers are dropped
 * until setOutputEnabled(true).
 */
#include "BDOutput.h"

#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"
#include "platform/core/SerialQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kStreamTargetLatencyMs = 30;
constexpr uint32_t kStreamRequestMs = 10;
constexpr uint64_t kPlanarScratchFrames = 16384;
constexpr auto kSink = platform::PulseDeviceInfo::Kind::sink;

std::shared_ptr<platform::PulseContext> connect(const char* name)
{
    auto connected = platform::PulseContext::connect(name);
    return connected ? connected.value() : nullptr;
}

std::shared_ptr<BDOutputDeviceInfo> infoFor(const platform::PulseDeviceInfo& sink)
{
    return BDOutputDeviceInfo::create(sink.description, sink.name, sink.index);
}

BDOutputDeviceInfoArray deviceArray(const platform::PulseContext& connection)
{
    BDOutputDeviceInfoArray devices;
    const auto sinks = connection.sinks();
    try {
        devices.reserve(sinks.size());
    } catch (const std::bad_alloc&) {
        std::fputs("Unable to allocate memory\n", stderr);
        return devices;
    }
    for (const auto& sink : sinks)
        devices.push_back(infoFor(sink));
    return devices;
}

// When the server or its default sink cannot be queried, the result is a default-constructed info,
// not null.
std::shared_ptr<BDOutputDeviceInfo> defaultDevice(const platform::PulseContext& connection)
{
    if (auto server = connection.serverInfo()) {
        if (auto sink = connection.device(kSink, server->defaultSinkName))
            return infoFor(*sink);
    }
    return std::make_shared<BDOutputDeviceInfo>();
}

double deviceLatency(const platform::PulseContext& connection, const BDOutputDeviceInfo* device)
{
    if (!device || device->identifier.empty())
        return 0;
    auto sink = connection.device(kSink, device->identifier);
    // Microseconds to seconds: 25000 becomes 0.025. An unknown sink counts as 0.
    return sink ? double(sink->latencyUsec) / 1e6 : 0;
}

} // namespace

// Opens a connection for this one query and drops it on return.
BDOutputDeviceInfoArray createOutputDeviceArray()
{
    auto connection = connect("Blendora");
    return connection ? deviceArray(*connection) : BDOutputDeviceInfoArray {};
}

std::shared_ptr<BDOutputDeviceInfo> getDefaultOutputDevice()
{
    auto connection = connect("Blendora");
    return connection ? defaultDevice(*connection) : std::make_shared<BDOutputDeviceInfo>();
}

double getOutputLatency(const BDOutputDeviceInfo* device, const AudioStreamBasicDescription&)
{
    if (!device)
        return 0;
    auto connection = connect("Blendora");
    return connection ? deviceLatency(*connection, device) : 0;
}

BDOutput::BDOutput(const AudioStreamBasicDescription& format)
    : m_audioFormat(format)
    , playbackQueue(format)
{
}

std::shared_ptr<BDOutput> BDOutput::create(const AudioStreamBasicDescription& format)
{
    if (!BDAudioBuffer::isFormatSupported(&format))
        return nullptr;
    auto output = std::shared_ptr<BDOutput>(new BDOutput(format));
    output->m_connection = connect("Blendora output");
    if (!output->m_connection)
        return nullptr;
    output->m_availableOutputs = deviceArray(*output->m_connection);
    // Read before initAudioGraph(), which takes m_defaultOutput as the device to open.
    output->m_defaultOutput = defaultDevice(*output->m_connection);
    // Must exist before addDeviceChangesListener(), whose handler keeps a raw pointer to it.
    output->m_notifyQueue = std::make_unique<platform::SerialQueue>("BDOutput notify");
    if (!output->initAudioGraph() || !output->addDeviceChangesListener())
        return nullptr;
    // In seconds; pushOutputBuffer() subtracts the hardware latency from it.
    output->m_maxAllowedOutputLatency = 0.35;
    output->m_outputEnabled = false;
    return output;
}

BDOutput::~BDOutput()
{
    setOutputEnabled(false);
    // Stop device events first, then let queued notices run out before the members go.
    m_deviceEvents.reset();
    m_notifyQueue.reset();
    // The stream's callback uses this object and the stream uses the connection, so the stream
    // goes first and the connection last.
    disposeGraph();
    m_connection.reset();
}

// Builds the device buffer list and opens the stream. PulseAudio takes interleaved samples, so a
// planar format is described to it in interleaved form and rendered through m_planarScratch.
bool BDOutput::initAudioGraph()
{
    const bool planar = platform::isNonInterleaved(m_audioFormat);
    const uint32_t planes = planar ? m_audioFormat.mChannelsPerFrame : 1;
    m_deviceListStorage.assign(sizeof(AudioBufferList) + planes * sizeof(platform::AudioBuffer), 0);
    m_deviceList = reinterpret_cast<AudioBufferList*>(m_deviceListStorage.data());
    m_deviceList->mNumberBuffers = planes;
    AudioStreamBasicDescription deviceFormat = m_audioFormat;
    if (planar) {
        m_planarScratch = BDAudioBuffer::create(m_audioFormat, kPlanarScratchFrames);
        if (!m_planarScratch)
            return false;
        deviceFormat.mFormatFlags &= ~platform::kAudioFormatFlagIsNonInterleaved;
        // Planar stereo float has 4 bytes per frame in each plane; interleaved, a frame has 8.
        deviceFormat.mBytesPerFrame *= m_audioFormat.mChannelsPerFrame;
        deviceFormat.mBytesPerPacket = deviceFormat.mBytesPerFrame;
    }
    if (!m_currentOutput)
        m_currentOutput = m_defaultOutput;
    platform::PulseStream::Options options;
    // Sample types other than 32-bit float and 16-bit signed integer fail here, and create() with
    // them.
    if ((deviceFormat.mFormatFlags & platform::kAudioFormatFlagIsFloat) && deviceFormat.mBitsPerChannel == 32)
        options.sampleFormat = platform::PulseStream::SampleFormat::float32;
    else if ((deviceFormat.mFormatFlags & platform::kAudioFormatFlagIsSignedInteger)
        && deviceFormat.mBitsPerChannel == 16)
        options.sampleFormat = platform::PulseStream::SampleFormat::int16;
    else
        return false;
    options.sampleRateHz = uint32_t(deviceFormat.mSampleRate);
    options.channelCount = int(deviceFormat.mChannelsPerFrame);
    options.bufferMs = kStreamTargetLatencyMs;
    options.requestMs = kStreamRequestMs;
    options.prebufferMs = std::nullopt;
    // An empty identifier names no sink, so the option keeps its default.
    if (m_currentOutput && !m_currentOutput->identifier.empty())
        options.deviceName = m_currentOutput->identifier;
    options.streamName = "Blendora output";
    options.mediaRole.clear();
    // The callback captures this, so the stream must be gone before the members it renders from.
    auto stream = platform::PulseStream::create(
        m_connection, options, [this](void* data, size_t frames) { renderInterleaved(data, frames); }, nullptr);
    if (!stream)
        return false;
    outputNodeInstance = std::move(stream.value());
    m_outputHardwareLatency = deviceLatency(*m_connection, m_currentOutput.get());
    return true;
}

void BDOutput::disposeGraph()
{
    outputNodeInstance.reset();
}

bool BDOutput::addDeviceChangesListener()
{
    // The raw pointer stays valid for the handler because the destructor drops m_deviceEvents
    // before m_notifyQueue.
    platform::SerialQueue* queue = m_notifyQueue.get();
    // Events arrive on the sound server's loop thread, where no query may block: hop to the
    // notification thread, which also keeps observers away from the loop's lock.
    using Facility = platform::PulseContext::EventFacility;
    using Type = platform::PulseContext::EventType;
    m_deviceEvents = m_connection->addEventHandler([this, queue](Facility facility, Type type, uint32_t) {
        // Sinks that come and go change the list; the server's changes may change the default.
        if (facility == Facility::server)
            queue->post([this] { refreshDefaultOutput(); });
        else if (facility == Facility::sink && type != Type::changed)
            queue->post([this] { refreshOutputs(); });
    });
    return m_deviceEvents != nullptr;
}

bool BDOutput::outputEnabled() const
{
    std::lock_guard lock(m_queueLock);
    return m_outputEnabled;
}

void BDOutput::setOutputEnabled(bool enabled)
{
    // Held for the whole switch, so that two callers cannot leave the flag and the cork in
    // different states. m_queueLock is taken just for the flag and is free while the stream is
    // called.
    std::lock_guard enableLock(m_enableLock);
    {
        std::lock_guard lock(m_queueLock);
        if (m_outputEnabled == enabled)
            return;
        m_outputEnabled = enabled;
    }
    if (enabled) {
        if (outputNodeInstance)
            outputNodeInstance->setCorked(false);
        return;
    }
    if (outputNodeInstance)
        outputNodeInstance->setCorked(true);
    // Audio queued before the stop would otherwise be heard on the next start. Clearing comes
    // after the flag has changed, which by now turns new pushes away.
    playbackQueue.clear();
}

void BDOutput::pushOutputBuffer(const BDAudioBuffer::Ref& buffer)
{
    if (!buffer || !AudioStreamBasicDescriptionsEqual(&buffer->format(), &m_audioFormat))
        return;
    double maxQueued;
    {
        std::lock_guard lock(m_queueLock);
        if (!m_outputEnabled)
            return;
        // The limit covers the whole path, so the queue gets what the hardware leaves: 0.35 s
        // allowed less 0.05 s of hardware latency is 0.30 s.
        maxQueued = m_maxAllowedOutputLatency - m_outputHardwareLatency;
    }
    playbackQueue.push(buffer, maxQueued);
}

void BDOutput::flush()
{
    playbackQueue.clear();
}

double BDOutput::currentLatency() const
{
    std::lock_guard lock(m_queueLock);
    // 0.12 s queued on a device with 0.05 s of latency gives 0.17 s.
    return playbackQueue.queuedDuration() + m_outputHardwareLatency;
}

double BDOutput::maxAllowedOutputLatency() const
{
    std::lock_guard lock(m_queueLock);
    return m_maxAllowedOutputLatency;
}

void BDOutput::setMaxAllowedOutputLatency(double seconds)
{
    std::lock_guard lock(m_queueLock);
    m_maxAllowedOutputLatency = seconds;
}

double BDOutput::outputHardwareLatency() const
{
    std::lock_guard lock(m_queueLock);
    return m_outputHardwareLatency;
}

void BDOutput::setOutputHardwareLatency(double seconds)
{
    std::lock_guard lock(m_queueLock);
    m_outputHardwareLatency = seconds;
}

size_t BDOutput::queuedBuffersCount() const
{
    return playbackQueue.count();
}

void BDOutput::fillAudioBufferForPlayback(AudioBufferList* list, uint32_t samplesNumber)
{
    playbackQueue.render(list, samplesNumber);
}

// Runs as the stream's data callback and works through all of `frames`. Interleaved audio is
// rendered straight into the stream's memory in one go; planar audio passes through the scratch
// buffer, whose size limits each slice.
void BDOutput::renderInterleaved(void* data, size_t frames)
{
    const bool planar = platform::isNonInterleaved(m_audioFormat);
    const uint32_t channels = m_audioFormat.mChannelsPerFrame;
    const size_t valueBytes = m_audioFormat.mBitsPerChannel / 8;
    auto* out = static_cast<uint8_t*>(data);
    while (frames > 0) {
        // 20000 planar frames become slices of 16384 and 3616.
        const size_t slice = planar ? std::min<size_t>(frames, kPlanarScratchFrames) : frames;
        if (!planar) {
            m_deviceList->mBuffers[0] = { channels, uint32_t(slice * m_audioFormat.mBytesPerFrame), out };
            fillAudioBufferForPlayback(m_deviceList, uint32_t(slice));
            out += slice * m_audioFormat.mBytesPerFrame;
        } else {
            for (uint32_t c = 0; c < channels; ++c)
                m_deviceList->mBuffers[c]
                    = { 1, uint32_t(slice * valueBytes), static_cast<uint8_t*>(m_planarScratch->bufferAtIndex(c)) };
            fillAudioBufferForPlayback(m_deviceList, uint32_t(slice));
            // Takes one value from each plane per frame, so stereo comes out as L0 R0 L1 R1. A
            // plane holds one value per frame, hence the step of valueBytes.
            for (size_t f = 0; f < slice; ++f) {
                for (uint32_t c = 0; c < channels; ++c) {
                    const auto* plane = static_cast<const uint8_t*>(m_planarScratch->bufferAtIndex(c));
                    std::memcpy(out, plane + f * valueBytes, valueBytes);
                    out += valueBytes;
                }
            }
        }
        frames -= slice;
    }
}

BDOutputDeviceInfoArray BDOutput::availableOutputs() const
{
    // The copy lets the caller walk the list while refreshOutputs() replaces the member.
    std::lock_guard lock(m_devicesLock);
    return m_availableOutputs;
}

std::shared_ptr<BDOutputDeviceInfo> BDOutput::defaultOutput() const
{
    std::lock_guard lock(m_devicesLock);
    return m_defaultOutput;
}

std::shared_ptr<BDOutputDeviceInfo> BDOutput::currentOutput() const
{
    std::lock_guard lock(m_devicesLock);
    return m_currentOutput;
}

void BDOutput::setCurrentOutput(const std::shared_ptr<BDOutputDeviceInfo>& output)
{
    if (!output)
        return;
    auto current = currentOutput();
    // Choosing the device already in use does nothing and sends no notices.
    if (current && current->deviceID == output->deviceID)
        return;
    // The stream moves first: if that fails, the recorded device stays as it was and observers
    // hear nothing.
    if (!outputNodeInstance || !outputNodeInstance->moveToDevice(output->deviceID))
        return;
    // Asked of the server before m_devicesLock is taken, so getters do not wait for the query.
    const double latency = deviceLatency(*m_connection, output.get());
    willChangeValueForKey("currentOutput");
    {
        std::lock_guard lock(m_devicesLock);
        m_currentOutput = output;
    }
    // Set before the closing notice, so an observer reading the latency then sees the new
    // device's.
    setOutputHardwareLatency(latency);
    didChangeValueForKey("currentOutput");
}

// Runs on the notification thread when a sink appears or goes. Notices are sent with m_devicesLock
// free, so an observer may call the device getters from within one.
void BDOutput::refreshOutputs()
{
    auto devices = deviceArray(*m_connection);
    willChangeValueForKey("availableOutputs");
    std::shared_ptr<BDOutputDeviceInfo> stillThere;
    {
        std::lock_guard lock(m_devicesLock);
        m_availableOutputs = devices;
        for (const auto& device : devices) {
            if (m_currentOutput && device->deviceID == m_currentOutput->deviceID)
                stillThere = device;
        }
        // Swaps in the freshly queried object, so the current device is again an entry of the
        // list.
        if (stillThere)
            m_currentOutput = stillThere;
    }
    didChangeValueForKey("availableOutputs");
    if (stillThere)
        return;
    // The current device went away: report the default one (the server moves the stream there).
    auto fallback = defaultDevice(*m_connection);
    willChangeValueForKey("currentOutput");
    {
        std::lock_guard lock(m_devicesLock);
        m_currentOutput = fallback;
    }
    didChangeValueForKey("currentOutput");
}

void BDOutput::refreshDefaultOutput()
{
    auto fresh = defaultDevice(*m_connection);
    {
        // The same identifier under a new deviceID still counts as a change.
        std::lock_guard lock(m_devicesLock);
        // Server events cover more than the default device: only a new default is a change.
        if (m_defaultOutput && m_defaultOutput->identifier == fresh->identifier
            && m_defaultOutput->deviceID == fresh->deviceID)
            return;
    }
    // Both key spellings are announced, so observers registered under either one are told; the
    // closing calls below have to match these two.
    willChangeValueForKey("defualtOutput");
    willChangeValueForKey("defaultOutput");
    {
        std::lock_guard lock(m_devicesLock);
        m_defaultOutput = fresh;
        // When the new default is also the device in use, both members share the fresh object.
        if (m_currentOutput && m_currentOutput->identifier == fresh->identifier)
            m_currentOutput = fresh;
    }
    didChangeValueForKey("defualtOutput");
    didChangeValueForKey("defaultOutput");
}

#pragma once

#include "BDAudioBuffer.h"
#include "BDExport.h"
#include "BDOutputDeviceInfo.h"
#include "BDPlaybackQueue.h"
#include "platform/engine/KeyValueObservable.h"

#include <memory>
#include <mutex>

namespace platform {
class SerialQueue;
class PulseContext;
class PulseStream;
} // namespace platform

// Every output device with output streams; empty when the sound server cannot be reached.
BD_EXPORT BDOutputDeviceInfoArray createOutputDeviceArray();
// The system's default output device (device number 0 and no names when it cannot be read).
BD_EXPORT std::shared_ptr<BDOutputDeviceInfo> getDefaultOutputDevice();
// The device's own output latency in seconds, 0 when unknown.
BD_EXPORT double getOutputLatency(const BDOutputDeviceInfo* device, const AudioStreamBasicDescription& format);

// Plays pushed buffers on an output device. Pushes are queued and the device's render thread
// drains the queue; the queue is trimmed so that queued audio plus the device latency stays within
// `maxAllowedOutputLatency`. Follows the device list ("availableOutputs"), the default device
// ("defualtOutput" and "defaultOutput") and the current device ("currentOutput"); those notices
// arrive on the output's own notification thread.
class BD_EXPORT BDOutput : public platform::KeyValueObservable {
public:
    // Null when the format cannot be played or the sound server cannot be reached.
    static std::shared_ptr<BDOutput> create(const AudioStreamBasicDescription& format);
    ~BDOutput();

    const AudioStreamBasicDescription& audioFormat() const { return m_audioFormat; }
    bool outputEnabled() const;
    void setOutputEnabled(bool enabled);
    void pushOutputBuffer(const BDAudioBuffer::Ref& buffer);
    void flush();
    double currentLatency() const;
    double maxAllowedOutputLatency() const;
    void setMaxAllowedOutputLatency(double seconds);
    double outputHardwareLatency() const;
    // Replaces the measured device latency (tests and callers that know better).
    void setOutputHardwareLatency(double seconds);

    BDOutputDeviceInfoArray availableOutputs() const;
    std::shared_ptr<BDOutputDeviceInfo> defaultOutput() const;
    std::shared_ptr<BDOutputDeviceInfo> currentOutput() const;
    void setCurrentOutput(const std::shared_ptr<BDOutputDeviceInfo>& output);

    // Renders into the device's buffer list; what the queue cannot supply is silent.
    void fillAudioBufferForPlayback(AudioBufferList* list, uint32_t samplesNumber);
    size_t queuedBuffersCount() const;

private:
    explicit BDOutput(const AudioStreamBasicDescription& format);
    bool initAudioGraph();
    void disposeGraph();
    bool addDeviceChangesListener();
    void refreshOutputs();
    void refreshDefaultOutput();
    void renderInterleaved(void* data, size_t frames);

    AudioStreamBasicDescription m_audioFormat;
    mutable std::mutex m_queueLock; // the enabled flag and the latencies
    BDPlaybackQueue playbackQueue;
    bool m_outputEnabled = false;
    double m_maxAllowedOutputLatency = 0.35;
    double m_outputHardwareLatency = 0;
    mutable std::mutex m_devicesLock;
    BDOutputDeviceInfoArray m_availableOutputs;
    std::shared_ptr<BDOutputDeviceInfo> m_defaultOutput;
    std::shared_ptr<BDOutputDeviceInfo> m_currentOutput;

    std::shared_ptr<platform::PulseContext> m_connection;
    std::shared_ptr<void> m_deviceEvents; // the connection's event token
    std::unique_ptr<platform::PulseStream> outputNodeInstance;
    std::unique_ptr<platform::SerialQueue> m_notifyQueue;
    BDAudioBuffer::Ref m_planarScratch; // non-interleaved formats render here first
    AudioBufferList* m_deviceList = nullptr;
    std::vector<uint8_t> m_deviceListStorage;
    std::mutex m_enableLock;
};

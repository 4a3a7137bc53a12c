#pragma once

#include "AudioHardware.h"
#include "platform/audio/PulseContext.h"
#include "platform/audio/SharedPulseContext.h"

#include <map>

namespace kalvo {

// Devices as the sound server lists them: a sink's id is its index + 1, a source's is offset
// further by sourceIDOffset so that the two never collide (0 means no device). A null or virtual device reads as
// 'virt', one with "device.bus" or "device.form_factor" properties by its bus.
class PulseAudioHardware final : public AudioHardware {
public:
    static constexpr uint32_t sourceIDOffset = 0x10000;

    explicit PulseAudioHardware(std::shared_ptr<platform::PulseContext> context = platform::sharedPulseContext());

    std::optional<std::vector<uint32_t>> deviceIDs() const override;
    std::optional<QString> name(uint32_t id) const override;
    std::optional<QString> uid(uint32_t id) const override;
    std::optional<uint32_t> transportType(uint32_t id) const override;
    std::optional<bool> hasStreams(uint32_t id, Scope scope) const override;
    std::optional<uint32_t> defaultDevice(Selector selector) const override;

    // The transport code for a device's server properties.
    static uint32_t transportCode(const std::map<std::string, std::string>& properties);
    static uint32_t sinkID(uint32_t index) { return index + 1; }
    static uint32_t sourceID(uint32_t index) { return index + 1 + sourceIDOffset; }

private:
    std::optional<platform::PulseDeviceInfo> find(uint32_t id) const;
    std::vector<platform::PulseDeviceInfo> devices() const;

    std::shared_ptr<platform::PulseContext> m_context;
};

} // namespace kalvo

#pragma once

#include "AudioHardware.h"
#include "platform/core/Error.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace kalvo {

// One audio device as the hardware layer reports it.
struct AudioDevice {
    enum class TransportType {
        avb,
        aggregate,
        airplay,
        autoaggregate,
        bluetooth,
        bluetoothle,
        builtin,
        displayport,
        firewire,
        hdmi,
        pci,
        thunderbolt,
        usb,
        virtual_,
        unknown
    };
    enum class Error { invalidDeviceId, invalidDevice, volumeNotSupported, invalidVolumeValue };
    using Selector = AudioHardware::Selector;

    uint32_t id = 0;
    QString name;
    QString uid;
    bool isInput = false;
    bool isOutput = false;
    TransportType transportType = TransportType::unknown;

    // Describes the device with the given id; invalidDeviceId when its name or uid cannot be
    // read, invalidDevice when its stream lists cannot be read.
    static platform::Result<AudioDevice, Error> make(uint32_t id);
    static platform::Result<AudioDevice, Error> defaultDevice(Selector selector);
    // Every device that can be described, in the hardware's order; empty when unreadable.
    static std::vector<AudioDevice> allDevices();
    static std::vector<AudioDevice> inputDevices();
    static std::vector<AudioDevice> outputDevices();

    static TransportType transportTypeForCode(uint32_t code);
    static QString rawValue(TransportType type);
    static std::optional<TransportType> transportTypeFromRawValue(const QString& raw);

    // "AudioDevice(id: 3, name: "Speaker", uid: "speaker", isInput: false, isOutput: true,
    // transportType: virtual)"
    QString description() const;

    bool operator==(const AudioDevice&) const = default;
};

void to_json(nlohmann::json& json, const AudioDevice& device);
// Throws platform::DecodingError for a missing key, a wrong type or an unknown transport type.
void from_json(const nlohmann::json& json, AudioDevice& device);

} // namespace kalvo

template <> struct std::hash<kalvo::AudioDevice> {
    size_t operator()(const kalvo::AudioDevice& device) const noexcept;
};

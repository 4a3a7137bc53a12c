#pragma once

#include "AudioDevice.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/core/UserDefaults.h"

#include <optional>

namespace kalvo {

// The remembered microphone and speaker, each either following the system default or fixed to
// a device the user picked; kept in user defaults. It routes nothing: the engine always plays
// and records on the default devices. Main thread.
class AudioDevicesManager {
public:
    static AudioDevicesManager& shared();
    explicit AudioDevicesManager(platform::UserDefaults& defaults);

    platform::Published<std::optional<AudioDevice>> selectedInputDevice;
    platform::Published<std::optional<AudioDevice>> selectedOutputDevice;
    platform::Published<bool> isAutoSwitchCapturingFromDefaultInput { true };
    platform::Published<bool> isAutoSwitchPlayingToDefaultOutput { true };

    // Writes with their reactions: picking a device turns following off; turning following on
    // clears the device. Each write is logged and saved.
    void setSelectedInputDevice(std::optional<AudioDevice> device);
    void setSelectedOutputDevice(std::optional<AudioDevice> device);
    void setIsAutoSwitchCapturingFromDefaultInput(bool follow);
    void setIsAutoSwitchPlayingToDefaultOutput(bool follow);

    static const QString inputDeviceUIDKey;
    static const QString outputDeviceUIDKey;
    static const QString autoSwitchInputKey;
    static const QString autoSwitchOutputKey;

private:
    enum class Direction { input, output };
    std::optional<AudioDevice> restoredDevice(Direction direction) const;
    void selectionDidSet(Direction direction);
    void followDidSet(Direction direction);

    platform::UserDefaults& m_defaults;
    platform::Logger _logger { "AudioDevicesManager" };
};

} // namespace kalvo

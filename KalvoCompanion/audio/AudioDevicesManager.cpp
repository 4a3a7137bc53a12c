/*
 * Restores, changes and saves the choice of input and output device, keeping for each direction a
 * selected device and a flag for following the default. The two depend on each other: a selected
 * device switches the flag off, and switching the flag on clears the device. Each setter publishes
 * its value and then runs a reaction, selectionDidSet() or followDidSet(), which may call the
 * other setter before saving. Setting the published members directly skips both the reaction and
 * the saving.
 */
#include "AudioDevicesManager.h"

namespace kalvo {

// These strings are the keys of saved settings, so changing one loses the choice stored under the
// old key.
const QString AudioDevicesManager::inputDeviceUIDKey = QStringLiteral("AudioDevicesManager_inputDeviceUID");
const QString AudioDevicesManager::outputDeviceUIDKey = QStringLiteral("AudioDevicesManager_outputDeviceUID");
const QString AudioDevicesManager::autoSwitchInputKey
    = QStringLiteral("AudioDevicesManager_isAutoSwitchCapturingFromDefaultInput");
const QString AudioDevicesManager::autoSwitchOutputKey
    = QStringLiteral("AudioDevicesManager_isAutoSwitchPlayingToDefaultOutput");

namespace {

QString optionalName(const std::optional<AudioDevice>& device)
{
    return device ? QStringLiteral("Optional(\"%1\")").arg(device->name) : QStringLiteral("nil");
}

} // namespace

// The instance is created on first use and never deleted, so it stays valid for code that runs
// during program exit.
AudioDevicesManager& AudioDevicesManager::shared()
{
    static AudioDevicesManager* instance = new AudioDevicesManager(platform::UserDefaults::standard());
    return *instance;
}

AudioDevicesManager::AudioDevicesManager(platform::UserDefaults& defaults)
    : m_defaults(defaults)
{
    // The flags are loaded first because restoredDevice() reads them. They are set directly, not
    // through the setters, whose reaction would write them back and, for true, clear the
    // selection. A flag that was never saved counts as true.
    isAutoSwitchPlayingToDefaultOutput.set(m_defaults.boolValue(autoSwitchOutputKey).value_or(true));
    isAutoSwitchCapturingFromDefaultInput.set(m_defaults.boolValue(autoSwitchInputKey).value_or(true));
    selectedInputDevice.set(restoredDevice(Direction::input));
    // The reaction runs for the restored value too, so the saved uid ends up matching it: a
    // fallback device replaces a stored uid that was not found, and no device removes the key.
    selectionDidSet(Direction::input);
    selectedOutputDevice.set(restoredDevice(Direction::output));
    selectionDidSet(Direction::output);
}

// Tries the stored uid among the present devices, then the system default, then the first device
// of that direction. With a stored uid "usb-mic" that is no longer listed, the default microphone
// is returned. A direction that follows the default has no device of its own.
std::optional<AudioDevice> AudioDevicesManager::restoredDevice(Direction direction) const
{
    const bool input = direction == Direction::input;
    if (input ? isAutoSwitchCapturingFromDefaultInput.value() : isAutoSwitchPlayingToDefaultOutput.value())
        return std::nullopt;
    const auto devices = input ? AudioDevice::inputDevices() : AudioDevice::outputDevices();
    if (const auto stored = m_defaults.string(input ? inputDeviceUIDKey : outputDeviceUIDKey)) {
        for (const auto& device : devices)
            if (device.uid == *stored)
                return device;
    }
    if (auto fallback = AudioDevice::defaultDevice(
            input ? AudioDevice::Selector::defaultInput : AudioDevice::Selector::defaultOutput))
        return fallback.value();
    if (!devices.empty())
        return devices.front();
    return std::nullopt;
}

void AudioDevicesManager::setSelectedInputDevice(std::optional<AudioDevice> device)
{
    selectedInputDevice.set(std::move(device));
    selectionDidSet(Direction::input);
}

void AudioDevicesManager::setSelectedOutputDevice(std::optional<AudioDevice> device)
{
    selectedOutputDevice.set(std::move(device));
    selectionDidSet(Direction::output);
}

void AudioDevicesManager::setIsAutoSwitchCapturingFromDefaultInput(bool follow)
{
    isAutoSwitchCapturingFromDefaultInput.set(follow);
    followDidSet(Direction::input);
}

void AudioDevicesManager::setIsAutoSwitchPlayingToDefaultOutput(bool follow)
{
    isAutoSwitchPlayingToDefaultOutput.set(follow);
    followDidSet(Direction::output);
}

void AudioDevicesManager::selectionDidSet(Direction direction)
{
    const bool input = direction == Direction::input;
    const auto device = input ? selectedInputDevice.value() : selectedOutputDevice.value();
    _logger.logDebug(QStringLiteral("AudioDevicesManager: didSet %1: %2")
                         .arg(input ? QStringLiteral("selectedInputDevice") : QStringLiteral("selectedOutputDevice"),
                             optionalName(device)));
    // This cannot loop: followDidSet() with false only logs and saves the flag. Clearing the
    // device leaves the flag as it is, so there can be no selection while following is off.
    if (device) {
        if (input)
            setIsAutoSwitchCapturingFromDefaultInput(false);
        else
            setIsAutoSwitchPlayingToDefaultOutput(false);
    }
    const QString& key = input ? inputDeviceUIDKey : outputDeviceUIDKey;
    if (device)
        m_defaults.set(key, device->uid);
    else
        m_defaults.removeObject(key);
}

void AudioDevicesManager::followDidSet(Direction direction)
{
    const bool input = direction == Direction::input;
    const bool follow
        = input ? isAutoSwitchCapturingFromDefaultInput.value() : isAutoSwitchPlayingToDefaultOutput.value();
    _logger.logDebug(QStringLiteral("AudioDevicesManager: didSet %1: %2")
                         .arg(input ? QStringLiteral("isAutoSwitchCapturingFromDefaultInput")
                                    : QStringLiteral("isAutoSwitchPlayingToDefaultOutput"),
                             follow ? QStringLiteral("true") : QStringLiteral("false")));
    // Turning following on clears the selection, whose reaction removes the stored uid; control
    // then returns here and true is saved below.
    if (follow) {
        // The selection's reaction leaves the flag alone when the selection is cleared.
        if (input)
            setSelectedInputDevice(std::nullopt);
        else
            setSelectedOutputDevice(std::nullopt);
    }
    m_defaults.set(input ? autoSwitchInputKey : autoSwitchOutputKey, follow);
}

} // namespace kalvo

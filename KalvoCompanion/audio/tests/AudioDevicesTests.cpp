#include "FakeAudioGraph.h"
#include "KalvoCompanion/audio/AudioDevice.h"
#include "KalvoCompanion/audio/AudioDevicesManager.h"
#include "KalvoCompanion/audio/PulseAudioHardware.h"
#include "platform/core/Error.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

using kalvo::AudioDevice;
using kalvo::AudioDevicesManager;
using kalvo::fourCharCode;
using kalvo::testing::FakeAudioHardware;

TEST(AudioDevice, TransportCodes)
{
    const std::pair<uint32_t, AudioDevice::TransportType> cases[] = {
        { fourCharCode("usb "), AudioDevice::TransportType::usb },
        { fourCharCode("bltn"), AudioDevice::TransportType::builtin },
        { fourCharCode("blea"), AudioDevice::TransportType::bluetoothle },
        { fourCharCode("pci "), AudioDevice::TransportType::pci },
        { fourCharCode("virt"), AudioDevice::TransportType::virtual_ },
        { 0, AudioDevice::TransportType::unknown },
        { fourCharCode("usb_"), AudioDevice::TransportType::unknown },
    };
    for (const auto& [code, type] : cases)
        EXPECT_EQ(AudioDevice::transportTypeForCode(code), type) << code;
}

TEST(AudioDevice, SoundServerPropertiesGiveTheTransport)
{
    using Properties = std::map<std::string, std::string>;
    const std::pair<Properties, uint32_t> cases[] = {
        { { { "device.bus", "usb" }, { "device.class", "abstract" } }, fourCharCode("usb ") },
        { { { "device.bus", "pci" }, { "device.form_factor", "internal" }, { "device.api", "alsa" } },
            fourCharCode("bltn") },
        { { { "device.bus", "bluetooth" }, { "device.api", "bluez" } }, fourCharCode("blue") },
        { { { "device.class", "abstract" } }, fourCharCode("virt") },
        { { { "device.bus", "pci" }, { "device.api", "alsa" } }, fourCharCode("pci ") },
        { { { "device.api", "alsa" } }, 0u },
    };
    for (const auto& [properties, code] : cases)
        EXPECT_EQ(kalvo::PulseAudioHardware::transportCode(properties), code);
}

TEST(AudioDevice, CodingUsesRawValuesAndRejectsUnknownOnes)
{
    const AudioDevice device { 4, "USB Mic", "usb-mic", true, false, AudioDevice::TransportType::usb };
    const nlohmann::json json = device;
    EXPECT_EQ(json, nlohmann::json::parse(R"({"id":4,"name":"USB Mic","uid":"usb-mic","isInput":true,
                                              "isOutput":false,"transportType":"usb"})"));
    EXPECT_EQ(json.get<AudioDevice>(), device);
    EXPECT_EQ(std::hash<AudioDevice> {}(json.get<AudioDevice>()), std::hash<AudioDevice> {}(device));

    auto upper = json;
    upper["transportType"] = "USB";
    EXPECT_THROW(upper.get<AudioDevice>(), platform::DecodingError);
    auto missing = json;
    missing.erase("uid");
    EXPECT_THROW(missing.get<AudioDevice>(), platform::DecodingError);
}

class AudioDevicesTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        hardware = std::make_shared<FakeAudioHardware>();
        hardware->devices[1] = { "Built-in Microphone", "mic", fourCharCode("bltn"), true, false };
        hardware->devices[2] = { "Speakers", "spk", fourCharCode("bltn"), false, true };
        hardware->devices[3] = { "Headset", "headset", fourCharCode("usb "), true, true };
        hardware->defaultInput = 1;
        hardware->defaultOutput = 2;
        kalvo::AudioHardware::setCurrent(hardware);
        defaults = std::make_unique<platform::UserDefaults>(path("defaults.json"));
    }
    void TearDown() override { kalvo::AudioHardware::setCurrent(nullptr); }

    std::shared_ptr<FakeAudioHardware> hardware;
    std::unique_ptr<platform::UserDefaults> defaults;
};

TEST_F(AudioDevicesTest, LookupsListDevicesByDirectionAndSkipUnreadableOnes)
{
    auto names = [](const std::vector<AudioDevice>& devices) {
        QStringList list;
        for (const auto& device : devices)
            list << device.uid;
        return list;
    };
    EXPECT_EQ(names(AudioDevice::allDevices()), QStringList({ "mic", "spk", "headset" }));
    EXPECT_EQ(names(AudioDevice::inputDevices()), QStringList({ "mic", "headset" }));
    EXPECT_EQ(names(AudioDevice::outputDevices()), QStringList({ "spk", "headset" }));
    EXPECT_EQ(AudioDevice::defaultDevice(AudioDevice::Selector::defaultInput).value().uid, "mic");

    hardware->defaultInput = 0;
    const auto none = AudioDevice::defaultDevice(AudioDevice::Selector::defaultInput);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), AudioDevice::Error::invalidDeviceId);
    hardware->listReadable = false;
    EXPECT_TRUE(AudioDevice::allDevices().empty());
}

TEST_F(AudioDevicesTest, FirstLaunchFollowsTheDefaults)
{
    AudioDevicesManager manager(*defaults);
    EXPECT_TRUE(manager.isAutoSwitchCapturingFromDefaultInput.value());
    EXPECT_TRUE(manager.isAutoSwitchPlayingToDefaultOutput.value());
    EXPECT_FALSE(manager.selectedInputDevice.value());
    EXPECT_FALSE(manager.selectedOutputDevice.value());
    EXPECT_FALSE(defaults->contains(AudioDevicesManager::inputDeviceUIDKey));
    EXPECT_FALSE(defaults->contains(AudioDevicesManager::outputDeviceUIDKey));
}

TEST_F(AudioDevicesTest, PickingADeviceAndFollowingTheDefaultUndoEachOther)
{
    AudioDevicesManager manager(*defaults);
    const auto headset = AudioDevice::make(3).value();
    manager.setSelectedInputDevice(headset);
    EXPECT_EQ(manager.selectedInputDevice.value(), headset);
    EXPECT_FALSE(manager.isAutoSwitchCapturingFromDefaultInput.value());
    EXPECT_EQ(defaults->string(AudioDevicesManager::inputDeviceUIDKey), "headset");
    EXPECT_EQ(defaults->boolValue(AudioDevicesManager::autoSwitchInputKey), false);

    manager.setIsAutoSwitchCapturingFromDefaultInput(true);
    EXPECT_FALSE(manager.selectedInputDevice.value());
    EXPECT_TRUE(manager.isAutoSwitchCapturingFromDefaultInput.value());
    EXPECT_FALSE(defaults->contains(AudioDevicesManager::inputDeviceUIDKey));
    EXPECT_EQ(defaults->boolValue(AudioDevicesManager::autoSwitchInputKey), true);

    manager.setSelectedOutputDevice(headset);
    manager.setSelectedOutputDevice(std::nullopt);
    EXPECT_FALSE(manager.isAutoSwitchPlayingToDefaultOutput.value()) << "clearing alone leaves the flag";
    EXPECT_FALSE(defaults->contains(AudioDevicesManager::outputDeviceUIDKey));
}

TEST_F(AudioDevicesTest, ARememberedDeviceThatIsGoneFallsBackToTheDefault)
{
    {
        AudioDevicesManager manager(*defaults);
        manager.setSelectedInputDevice(AudioDevice::make(3).value());
    }
    AudioDevicesManager again(*defaults);
    EXPECT_EQ(again.selectedInputDevice.value()->uid, "headset") << "restored at the next launch";

    hardware->devices.erase(3); // unplugged
    AudioDevicesManager unplugged(*defaults);
    EXPECT_EQ(unplugged.selectedInputDevice.value()->uid, "mic");
    EXPECT_EQ(defaults->string(AudioDevicesManager::inputDeviceUIDKey), "mic");

    hardware->defaultInput = 0;
    defaults->set(AudioDevicesManager::inputDeviceUIDKey, qint64(5)); // not a string: absent
    AudioDevicesManager noDefault(*defaults);
    EXPECT_EQ(noDefault.selectedInputDevice.value()->uid, "mic") << "the first input device";
}

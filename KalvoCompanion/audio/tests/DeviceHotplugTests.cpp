// Devices plugged in and out of the test environment's sound server (modules loaded and unloaded).
#include "KalvoCompanion/audio/AudioDevice.h"
#include "KalvoCompanion/audio/AudioDevicesManager.h"
#include "KalvoCompanion/capture/CaptureDevicesManager.h"
#include "KalvoCompanion/capture/SystemCaptureDeviceSource.h"
#include "testing/CoroutineRunner.h"
#include "testing/PulseTestSupport.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

using kalvo::AudioDevice;
using testing_support::LoadedModule;
using testing_support::waitUntil;

namespace {

// Runs against a live sound server and provides a temporary directory for settings. Skipping in
// SetUp keeps the test bodies from running where there is no server to load modules into.
class DeviceHotplugTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        if (!platform::sharedPulseContext())
            GTEST_SKIP() << "no sound server";
    }
    // Looks a device up by uid, which here is the name the sound server gives the sink or source.
    // It returns nullopt when the device is absent, so the same helper checks both arrival and
    // removal.
    static std::optional<AudioDevice> find(const std::vector<AudioDevice>& devices, const QString& uid)
    {
        for (const auto& device : devices)
            if (device.uid == uid)
                return device;
        return std::nullopt;
    }
};

} // namespace

TEST_F(DeviceHotplugTest, PluggedDevicesAreListedWithTheirTransport)
{
    // The speaker sink belongs to the test environment and has to exist before the test loads
    // anything.
    EXPECT_EQ(find(AudioDevice::outputDevices(), "speaker")->transportType, AudioDevice::TransportType::virtual_);
    EXPECT_FALSE(find(AudioDevice::allDevices(), "speaker.monitor")) << "monitors are not devices";
    {
        // A null sink has no hardware behind it. Setting device.bus to usb is what makes it
        // reported as USB, where the plain speaker sink counts as virtual.
        LoadedModule sink("module-null-sink", { "sink_name=usbspeaker", "sink_properties=device.bus=usb" });
        LoadedModule source("module-remap-source",
            { "master=speaker.monitor", "source_name=usbmic", "source_properties=device.bus=usb" });
        ASSERT_TRUE(sink.isLoaded() && source.isLoaded());
        const auto speaker = find(AudioDevice::outputDevices(), "usbspeaker");
        ASSERT_TRUE(speaker);
        EXPECT_EQ(speaker->transportType, AudioDevice::TransportType::usb);
        EXPECT_FALSE(speaker->isInput);
        const auto microphone = find(AudioDevice::inputDevices(), "usbmic");
        ASSERT_TRUE(microphone);
        EXPECT_EQ(microphone->transportType, AudioDevice::TransportType::usb);
        EXPECT_NE(microphone->id, speaker->id);
        // Building a device from its id must give the same record as the listing.
        EXPECT_EQ(AudioDevice::make(microphone->id).value(), *microphone);
    }
    // Both modules were unloaded when the block ended, so the devices must be gone from a fresh
    // listing.
    EXPECT_FALSE(find(AudioDevice::allDevices(), "usbspeaker"));
    EXPECT_FALSE(find(AudioDevice::allDevices(), "usbmic"));
}

TEST_F(DeviceHotplugTest, RememberedMicrophonesFallBackWhenUnplugged)
{
    // Settings go to a file in the temporary directory and are shared by the managers below, which
    // is how a choice carries over from one manager to the next.
    platform::UserDefaults defaults(path("defaults.json"));
    LoadedModule usb(
        "module-remap-source", { "master=speaker.monitor", "source_name=usbmic", "source_properties=device.bus=usb" });
    ASSERT_TRUE(usb.isLoaded());

    kalvo::CaptureDevicesManager capture(std::make_shared<kalvo::SystemCaptureDeviceSource>(), defaults);
    EXPECT_EQ(capture.selectedAudioDevice.value()->uniqueID, "microphone") << "the system default";
    std::optional<kalvo::CaptureDevice> usbMicrophone;
    for (const auto& device : capture.availableAudioDevices())
        if (device.uniqueID == "usbmic")
            usbMicrophone = device;
    ASSERT_TRUE(usbMicrophone);
    capture.setSelectedAudioDevice(usbMicrophone);
    EXPECT_EQ(defaults.string("audioDeviceID"), "usbmic");
    {
        // This manager lives just long enough to store the USB microphone as its choice. It is
        // gone before the unplugging, so the stored choice is stale when the next manager reads
        // it.
        kalvo::AudioDevicesManager audio(defaults);
        audio.setSelectedInputDevice(find(AudioDevice::inputDevices(), "usbmic"));
    }

    usb.unload();
    // The removal is noticed asynchronously, so the test waits for the capture manager to move its
    // selection to the default and then checks that the new choice was saved.
    ASSERT_TRUE(waitUntil([&] { return capture.selectedAudioDevice.value()->uniqueID == "microphone"; }));
    EXPECT_EQ(defaults.string("audioDeviceID"), "microphone");
    // Built after the device has gone, this manager finds a remembered uid with no matching
    // device. It must choose the default and replace the stored uid.
    kalvo::AudioDevicesManager nextLaunch(defaults);
    EXPECT_EQ(nextLaunch.selectedInputDevice.value()->uid, "microphone");
    EXPECT_EQ(defaults.string(kalvo::AudioDevicesManager::inputDeviceUIDKey), "microphone");

    // A source listening after the manager's hears of the device after the manager has.
    kalvo::SystemCaptureDeviceSource later;
    bool pluggedBack = false;
    later.setDeviceHandler([&](const kalvo::CaptureDevice& device, bool connected) {
        // Stays true once the device has been seen, whatever events follow.
        pluggedBack = pluggedBack || (connected && device.uniqueID == "usbmic");
    });
    // The same source name gives the device the uid that was remembered earlier, so switching back
    // would be possible if the manager tried it.
    LoadedModule again(
        "module-remap-source", { "master=speaker.monitor", "source_name=usbmic", "source_properties=device.bus=usb" });
    ASSERT_TRUE(waitUntil([&] { return pluggedBack; }));
    EXPECT_EQ(capture.selectedAudioDevice.value()->uniqueID, "microphone") << "plugging back does not switch back";
}

/*
 * Checks the status menu's camera list and choice against a real CaptureDevicesManager, fed by a
 * fake source and a defaults file in a temporary directory. The adapter reaches the manager
 * through a callback, and each choice is read back from the manager.
 */
#include "KalvoCompanion/app/CaptureDevicesAdapter.h"
#include "KalvoCompanion/capture/tests/FakeCaptureSource.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

using kalvo::CaptureDevicesAdapter;
using kalvo::CaptureDevicesManager;
using kalvo::StatusMenuCaptureDevices;
using kalvo::testing::camera;
using kalvo::testing::FakeCaptureSource;

class CaptureDevicesAdapterTest : public testing_support::TempDirTest { };

TEST_F(CaptureDevicesAdapterTest, MenuListsAndSetsTheManagersCameras)
{
    auto source = std::make_shared<FakeCaptureSource>();
    source->cameras = { camera("usb", false), camera("front", true) };
    platform::UserDefaults defaults(path("defaults.json"));
    CaptureDevicesManager manager(source, defaults);
    CaptureDevicesAdapter adapter([&]() -> CaptureDevicesManager& { return manager; });

    using Device = StatusMenuCaptureDevices::VideoDevice;
    // The source holds usb before front, so a plain copy of its order would fail here.
    EXPECT_EQ(adapter.availableVideoDevices(),
        (std::vector<Device> { { "front", "front camera" }, { "usb", "usb camera" } }));
    EXPECT_EQ(adapter.selectedVideoDevice(), (Device { "front", "front camera" }));

    adapter.setSelectedVideoDevice({ "usb", "usb camera" });
    EXPECT_EQ(manager.selectedVideoDevice.value()->uniqueID, "usb");
    EXPECT_EQ(defaults.string("videoDeviceID"), "usb");

    // Takes front, the last camera, out of the source: choosing it now must leave usb selected.
    source->cameras.pop_back();
    adapter.setSelectedVideoDevice({ "front", "front camera" });
    EXPECT_EQ(manager.selectedVideoDevice.value()->uniqueID, "usb") << "a camera gone since the menu opened";
}

/*
 * Checks the camera monitor against a GStreamer device provider defined here, so the test needs no
 * real camera. The provider offers one built-in camera both when probed and when started. The test
 * looks for it in the list, then adds and removes a second camera by hand and compares the changes
 * reported to the handler.
 */
#include "platform/video/CameraMonitor.h"

#include <gtest/gtest.h>

#include <mutex>

#include <gst/gst.h>

// A device provider of made-up cameras, registered for this process only.
struct FakeCamera {
    // GObject requires the parent structure to be the first member, here and in the three
    // structures below.
    GstDevice parent;
};
struct FakeCameraClass {
    GstDeviceClass parentClass;
};
// Generates fake_camera_get_type() and expects the two functions below by name, even though they
// have nothing to set up.
G_DEFINE_TYPE(FakeCamera, fake_camera, GST_TYPE_DEVICE)
static void fake_camera_class_init(FakeCameraClass*) { }
static void fake_camera_init(FakeCamera*) { }

struct FakeCameraProvider {
    GstDeviceProvider parent;
};
struct FakeCameraProviderClass {
    GstDeviceProviderClass parentClass;
};
G_DEFINE_TYPE(FakeCameraProvider, fake_camera_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {

GstDevice* makeCamera(const char* name, const char* path, const char* bus)
{
    GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
    GstStructure* properties = gst_structure_new(
        "properties", "device.path", G_TYPE_STRING, path, "device.bus", G_TYPE_STRING, bus, nullptr);
    auto* device = GST_DEVICE(g_object_new(fake_camera_get_type(), "display-name", name, "device-class", "Video/Source",
        "caps", caps, "properties", properties, nullptr));
    // The device holds its own reference to the caps and its own copy of the structure, so the
    // local ones are released.
    gst_caps_unref(caps);
    gst_structure_free(properties);
    return device;
}

// Answers a one-off listing; startCameras announces the same camera when the provider is started.
GList* probeCameras(GstDeviceProvider*)
{
    return g_list_append(nullptr, makeCamera("Integrated Camera", "/dev/video-fake0", "usb"));
}

gboolean startCameras(GstDeviceProvider* provider)
{
    gst_device_provider_device_add(provider, makeCamera("Integrated Camera", "/dev/video-fake0", "usb"));
    return TRUE;
}

} // namespace

static void fake_camera_provider_class_init(FakeCameraProviderClass* klass)
{
    auto* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
    providerClass->probe = probeCameras;
    providerClass->start = startCameras;
    gst_device_provider_class_set_static_metadata(
        providerClass, "Fake cameras", "Video/Source", "Cameras for tests", "Kalvo Companion");
}
static void fake_camera_provider_init(FakeCameraProvider*) { }

TEST(CameraMonitor, ListsCamerasAndReportsPluggingInAndOut)
{
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(
        gst_device_provider_register(nullptr, "kalvofakecameras", GST_RANK_PRIMARY, fake_camera_provider_get_type()));
    platform::CameraMonitor monitor;
    const platform::CameraInfo builtIn { "Integrated Camera", "/dev/video-fake0", "usb" };
    auto cameras = monitor.cameras();
    // Searched for rather than compared as a whole list, since the machine may have cameras of its
    // own.
    ASSERT_NE(std::find(cameras.begin(), cameras.end(), builtIn), cameras.end());

    std::mutex mutex;
    std::vector<std::pair<platform::CameraInfo, bool>> changes;
    monitor.start([&](const platform::CameraInfo& camera, bool added) {
        std::lock_guard lock(mutex);
        changes.emplace_back(camera, added);
    });
    // GStreamer keeps one provider instance per factory, so devices added here go through the one
    // other users of the factory get.
    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("kalvofakecameras");
    ASSERT_TRUE(provider);
    GstDevice* usb = makeCamera("USB Camera", "/dev/video-fake1", "usb");
    // Adding takes over the new device's floating reference and removing drops it; this one keeps
    // the device valid until the end.
    gst_object_ref(usb);
    gst_device_provider_device_add(provider, usb);
    gst_device_provider_device_remove(provider, usb);
    gst_object_unref(usb);
    gst_object_unref(provider);

    // Taken only after the add and the remove, because the handler locks the same mutex. Nothing
    // waits here, so both changes must have arrived by now.
    std::lock_guard lock(mutex);
    const platform::CameraInfo plugged { "USB Camera", "/dev/video-fake1", "usb" };
    std::vector<std::pair<platform::CameraInfo, bool>> expected { { plugged, true }, { plugged, false } };
    // Starting may report the built-in camera as well; only the USB camera's changes and their
    // order matter.
    std::erase_if(changes, [&](const auto& change) { return change.first == builtIn; });
    EXPECT_EQ(changes, expected);
}

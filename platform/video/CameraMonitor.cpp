/*
 * Lists the machine's cameras and reports changes through one GstDeviceMonitor filtered on video
 * sources. The list and the change messages both turn a GstDevice into a CameraInfo through
 * info(). Changes are handled inside the bus's sync handler, on whichever thread posts the
 * message, so no main loop is needed to read the bus.
 */
#include "CameraMonitor.h"

#include <filesystem>
#include <system_error>

#include <gst/gst.h>

namespace platform {

namespace {

std::string structureString(const GstStructure* structure, const char* key)
{
    const gchar* value = structure ? gst_structure_get_string(structure, key) : nullptr;
    return value ? std::string(value) : std::string();
}

} // namespace

std::string stableCameraIdentifier(const std::string& devicePath)
{
    if (devicePath.empty())
        return {};
    std::error_code error;
    const auto target = std::filesystem::canonical(devicePath, error);
    if (error)
        return devicePath;
    // Both sides are resolved to the real device node before they are compared. If the directory
    // cannot be opened, the iterator starts at its end and the path itself is returned.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/v4l/by-id", error)) {
        std::error_code linkError;
        if (entry.is_symlink(linkError) && std::filesystem::canonical(entry.path(), linkError) == target && !linkError)
            return entry.path().string();
    }
    return devicePath;
}

CameraMonitor::CameraMonitor()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    m_monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(m_monitor, "Video/Source", nullptr);
}

CameraMonitor::~CameraMonitor()
{
    GstBus* bus = gst_device_monitor_get_bus(m_monitor);
    // The sync handler carries a bare `this`, so it comes off the bus before the monitor is
    // stopped and released.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    if (m_started)
        gst_device_monitor_stop(m_monitor);
    gst_object_unref(m_monitor);
}

CameraInfo CameraMonitor::info(GstDevice* device)
{
    CameraInfo camera;
    gchar* name = gst_device_get_display_name(device);
    camera.displayName = name ? name : "";
    g_free(name);
    GstStructure* properties = gst_device_get_properties(device);
    camera.devicePath = structureString(properties, "device.path");
    // Providers publish the device node under different keys; the second is asked only when the
    // first gives nothing.
    if (camera.devicePath.empty())
        camera.devicePath = structureString(properties, "api.v4l2.path");
    camera.bus = structureString(properties, "device.bus");
    if (properties)
        gst_structure_free(properties);
    return camera;
}

std::vector<CameraInfo> CameraMonitor::cameras() const
{
    std::vector<CameraInfo> cameras;
    GList* list = gst_device_monitor_get_devices(m_monitor);
    for (GList* item = list; item; item = item->next)
        cameras.push_back(info(GST_DEVICE(item->data)));
    // The caller owns both the list and a reference to each device in it.
    g_list_free_full(list, gst_object_unref);
    return cameras;
}

void CameraMonitor::start(ChangeHandler handler)
{
    // Stored before the monitor starts, because messages can arrive on another thread from then
    // on.
    m_handler = std::move(handler);
    GstBus* bus = gst_device_monitor_get_bus(m_monitor);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer userdata) -> GstBusSyncReply {
            auto* self = static_cast<CameraMonitor*>(userdata);
            const auto type = GST_MESSAGE_TYPE(message);
            if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED) {
                GstDevice* device = nullptr;
                if (type == GST_MESSAGE_DEVICE_ADDED)
                    gst_message_parse_device_added(message, &device);
                else
                    gst_message_parse_device_removed(message, &device);
                if (device) {
                    if (self->m_handler)
                        self->m_handler(info(device), type == GST_MESSAGE_DEVICE_ADDED);
                    // Parsing the message handed out a reference of its own.
                    gst_object_unref(device);
                }
            }
            // A sync handler that answers GST_BUS_DROP has to release the message itself.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
    // Stays false when the monitor refuses to start, so the destructor stops only what runs.
    if (!m_started)
        m_started = gst_device_monitor_start(m_monitor);
}

} // namespace platform

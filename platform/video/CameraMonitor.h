#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _GstDeviceMonitor GstDeviceMonitor;
typedef struct _GstDevice GstDevice;

namespace platform {

// A camera as GStreamer's device providers report it.
struct CameraInfo {
    std::string displayName;
    std::string devicePath; // "/dev/video0"; empty for providers without device nodes
    std::string bus; // "usb", "platform", ... when the provider tells
    bool operator==(const CameraInfo&) const = default;
};

// A camera's name that survives re-plugging and reboots: its /dev/v4l/by-id link, else the path.
std::string stableCameraIdentifier(const std::string& devicePath);

// The machine's cameras ("Video/Source" devices) and their plugging in and out. No Qt: the engine
// library lists its cameras with it too.
class CameraMonitor {
public:
    // Called on a GStreamer thread: hand the notice on to your own thread.
    using ChangeHandler = std::function<void(const CameraInfo& camera, bool added)>;

    CameraMonitor();
    ~CameraMonitor();
    CameraMonitor(const CameraMonitor&) = delete;
    CameraMonitor& operator=(const CameraMonitor&) = delete;

    std::vector<CameraInfo> cameras() const;
    // Starts watching; the handler runs for every camera added or removed from then on.
    void start(ChangeHandler handler);

    static CameraInfo info(GstDevice* device);

private:
    GstDeviceMonitor* m_monitor = nullptr;
    ChangeHandler m_handler;
    bool m_started = false;
};

} // namespace platform

#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/MediaTime.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum class ZVKCaptureMediaType { video, audio };

// Where a camera looks (0 unspecified, 1 back, 2 front).
enum class ZVKCaptureDevicePosition : std::int64_t { unspecified = 0, back = 1, front = 2 };

struct ZVK_EXPORT ZVKCaptureFrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    // 1 / maxFrameRate and 1 / minFrameRate.
    platform::MediaTime minFrameDuration;
    platform::MediaTime maxFrameDuration;

    // A range with both durations filled in from the rates.
    static ZVKCaptureFrameRateRange withRates(double minFrameRate, double maxFrameRate);
};

// One capture format of a camera: its frame size, pixel format and the rates it can run at.
struct ZVK_EXPORT ZVKCaptureDeviceFormat {
    int width = 0;
    int height = 0;
    std::uint32_t pixelFormat = 0;
    std::vector<ZVKCaptureFrameRateRange> videoSupportedFrameRateRanges;
};

// A camera or a microphone as the capture-device backend lists it. One object stands for the
// device while it is connected, and keeps the format a configuration chose for it between
// sessions. Safe from any thread.
class ZVK_EXPORT ZVKCaptureDevice {
public:
    struct Description {
        std::string uniqueID;
        std::string localizedName;
        ZVKCaptureMediaType mediaType = ZVKCaptureMediaType::video;
        ZVKCaptureDevicePosition position = ZVKCaptureDevicePosition::unspecified;
        std::vector<ZVKCaptureDeviceFormat> formats;
        // How the backend opens it: a GStreamer source element (cameras), a sound-server source
        // name (microphones).
        std::string source;
        // Cameras with a device node ("/dev/video0"): access to it is the authorisation.
        std::string devicePath;
        // Microphones: the source's own rate and channels.
        std::uint32_t sampleRateHz = 0;
        int channelCount = 0;
    };

    explicit ZVKCaptureDevice(Description description);
    ZVKCaptureDevice(const ZVKCaptureDevice&) = delete;
    ZVKCaptureDevice& operator=(const ZVKCaptureDevice&) = delete;

    const std::string& uniqueID() const { return m_description.uniqueID; }
    const std::string& localizedName() const { return m_description.localizedName; }
    bool hasMediaType(ZVKCaptureMediaType type) const { return m_description.mediaType == type; }
    ZVKCaptureDevicePosition position() const { return m_description.position; }
    const std::vector<ZVKCaptureDeviceFormat>& formats() const { return m_description.formats; }
    const Description& description() const { return m_description; }

    // The format sessions open the camera in: the first one until a configuration sets another.
    std::size_t activeFormatIndex() const;
    ZVKCaptureDeviceFormat activeFormat() const;
    platform::MediaTime activeVideoMinFrameDuration() const;
    platform::MediaTime activeVideoMaxFrameDuration() const;
    // Changing the configuration needs the configuration lock: false when somebody else holds it.
    bool lockForConfiguration();
    void unlockForConfiguration();
    // Refused (false) without the configuration lock or for an index past the formats.
    bool setActiveFormat(std::size_t index);
    bool setActiveVideoMinFrameDuration(platform::MediaTime duration);
    bool setActiveVideoMaxFrameDuration(platform::MediaTime duration);

    // A suspended camera (closed shutter) delivers no frames.
    bool isSuspended() const;
    void setSuspended(bool suspended);

private:
    const Description m_description;
    mutable std::mutex m_lock;
    bool m_configurationLocked = false;
    std::size_t m_activeFormatIndex = 0;
    platform::MediaTime m_activeVideoMinFrameDuration;
    platform::MediaTime m_activeVideoMaxFrameDuration;
    bool m_suspended = false;
};

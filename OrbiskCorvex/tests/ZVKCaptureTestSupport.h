#pragma once

// Cameras and microphones for the capture tests: the process's backend with declared cameras only
// (videotestsrc of one colour, with a list of formats), plugged in and out per test, a listener
// that keeps what it is given, and a tone written into the test environment's microphone pipe.
#include "OrbiskCorvex/core/inputs/ZVKCaptureDeviceBackend.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace capturetest {

// Set as the process's backend before anything asks for it.
inline std::shared_ptr<ZVKCaptureDeviceBackend> backend()
{
    static const auto instance = [] {
        ZVKCaptureDeviceBackend::setShared(ZVKCaptureDeviceBackend::create({ .systemCameras = false }));
        return ZVKCaptureDeviceBackend::shared();
    }();
    return instance;
}

inline ZVKCaptureDeviceFormat format(int width, int height, std::uint32_t pixelFormat = platform::kPixelFormat32BGRA,
    double minRate = 1, double maxRate = 30)
{
    return { width, height, pixelFormat, { ZVKCaptureFrameRateRange::withRates(minRate, maxRate) } };
}

// A camera showing one colour (0xAARRGGBB) in the given formats, the first one active.
inline ZVKCaptureDevice::Description camera(
    const std::string& id, std::uint32_t argb, std::vector<ZVKCaptureDeviceFormat> formats)
{
    char colour[16];
    std::snprintf(colour, sizeof colour, "0x%08x", argb);
    ZVKCaptureDevice::Description description;
    description.uniqueID = id;
    description.localizedName = "Test camera " + id;
    description.formats = std::move(formats);
    description.source = std::string("videotestsrc is-live=true pattern=solid-color foreground-color=") + colour;
    // GStreamer takes HD 4:2:2 for BT.709; the camera is BT.601, as the conversion expects.
    const bool only422 = std::all_of(description.formats.begin(), description.formats.end(),
        [](const auto& f) { return f.pixelFormat == platform::PixelFormat::uyvy422; });
    if (only422 && !description.formats.empty())
        description.source += " ! video/x-raw,colorimetry=bt601";
    return description;
}

// Plugged in for the life of the object (unless unplugged before).
class PluggedCamera {
public:
    explicit PluggedCamera(ZVKCaptureDevice::Description description)
        : id(description.uniqueID)
        , device(backend()->addCamera(std::move(description)))
    {
    }
    ~PluggedCamera() { unplug(); }
    PluggedCamera(const PluggedCamera&) = delete;
    PluggedCamera& operator=(const PluggedCamera&) = delete;
    void unplug() { backend()->removeCamera(id); }

    const std::string id;
    const ZVKCaptureDeviceBackend::DeviceRef device;
};

// Keeps the frames an input pushes (or only counts them) and runs a hook on each.
class FrameListener : public ZVKBlendoraInputVideoListener {
public:
    explicit FrameListener(std::size_t keep = 4)
        : m_keep(keep)
    {
    }
    void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput* input, platform::PixelBuffer* buffer) override
    {
        {
            std::lock_guard lock(m_lock);
            ++m_count;
            m_frames.push_back(platform::PixelBufferRef::retain(buffer));
            if (m_frames.size() > m_keep)
                m_frames.erase(m_frames.begin());
        }
        if (onFrame)
            onFrame(input, buffer);
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_lock);
        return m_count;
    }
    platform::PixelBufferRef last() const
    {
        std::lock_guard lock(m_lock);
        return m_frames.empty() ? nullptr : m_frames.back();
    }

    std::function<void(ZVKBlendoraInput*, platform::PixelBuffer*)> onFrame;

private:
    mutable std::mutex m_lock;
    std::size_t m_keep;
    std::size_t m_count = 0;
    std::vector<platform::PixelBufferRef> m_frames;
};

// Counts the audio an input pushes and keeps the latest time stamp.
class AudioListener : public ZVKBlendoraInputAudioListener {
public:
    void blendoraInputAudioBufferAvailable(ZVKBlendoraInput*, BDAudioBuffer* buffer) override
    {
        std::lock_guard lock(m_lock);
        ++m_count;
        m_latest = buffer->presentationTimestamp();
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_lock);
        return m_count;
    }
    platform::MediaTime latest() const
    {
        std::lock_guard lock(m_lock);
        return m_latest;
    }

private:
    mutable std::mutex m_lock;
    std::size_t m_count = 0;
    platform::MediaTime m_latest = platform::MediaTime::zero();
};

// The colour at the middle of a BGRA frame, as 0xRRGGBB.
inline std::uint32_t centreColour(const platform::PixelBuffer& frame, double fx = 0.5, double fy = 0.5)
{
    const std::uint8_t* p
        = frame.baseAddress() + int(frame.height() * fy) * frame.bytesPerRow() + int(frame.width() * fx) * 4;
    return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

inline bool nearColour(std::uint32_t a, std::uint32_t b, int tolerance)
{
    for (int shift : { 0, 8, 16 }) {
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance)
            return false;
    }
    return true;
}

// A sine written into the test microphone's pipe (16-bit mono at 48 kHz) at about real time, from
// its own thread, until the object goes. Does nothing without the pipe.
class MicrophoneTone {
public:
    explicit MicrophoneTone(double frequency = 440, double amplitude = 0.5)
    {
        const char* fifo = std::getenv("KALVO_TEST_MICROPHONE_FIFO");
        if (!fifo)
            return;
        m_writer = std::thread([this, path = std::string(fifo), frequency, amplitude] {
            const int fd = ::open(path.c_str(), O_WRONLY);
            if (fd < 0)
                return;
            std::vector<std::int16_t> chunk(480);
            std::uint64_t n = 0;
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t written = 0; !m_stop; written += chunk.size()) {
                for (auto& sample : chunk)
                    sample = std::int16_t(
                        32767 * amplitude * std::sin(2 * std::numbers::pi * frequency * double(n++) / 48000));
                if (::write(fd, chunk.data(), chunk.size() * 2) < 0)
                    break;
                // A little ahead of real time, so that the source never runs dry.
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(written * 1000000 / 48000) - std::chrono::milliseconds(40));
            }
            ::close(fd);
        });
    }
    ~MicrophoneTone()
    {
        m_stop = true;
        if (m_writer.joinable())
            m_writer.join();
    }
    bool isWriting() const { return m_writer.joinable(); }

private:
    std::atomic<bool> m_stop { false };
    std::thread m_writer;
};

} // namespace capturetest

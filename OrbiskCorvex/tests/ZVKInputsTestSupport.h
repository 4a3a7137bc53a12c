/*
 * Gives tests listeners that store what an input pushes, and helpers that check the pixels of a
 * stored frame. Callbacks append under a lock and the getters return copies under the same lock,
 * so a test can poll count() while another thread is still pushing. Each getter locks on its own:
 * stop the pushing before comparing the results of two getters.
 */
#pragma once

// Listeners that record what inputs push, for the input kinds' tests.
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace inputtest {

class FrameRecorder : public ZVKBlendoraInputVideoListener {
public:
    void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput*, platform::PixelBuffer* buffer) override
    {
        std::lock_guard lock(m_lock);
        // The reference keeps the buffer alive after the callback returns. Frame and time are
        // appended under one lock, so index k means the same push in both lists.
        m_frames.push_back(PixelBufferRef::retain(buffer));
        m_times.push_back(std::chrono::steady_clock::now());
    }
    std::size_t count()
    {
        std::lock_guard lock(m_lock);
        return m_frames.size();
    }
    std::vector<PixelBufferRef> frames()
    {
        std::lock_guard lock(m_lock);
        return m_frames;
    }
    std::vector<std::chrono::steady_clock::time_point> times()
    {
        std::lock_guard lock(m_lock);
        return m_times;
    }

private:
    std::mutex m_lock;
    std::vector<PixelBufferRef> m_frames;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

class AudioRecorder : public ZVKBlendoraInputAudioListener {
public:
    struct Entry {
        std::uint64_t samples;
        platform::MediaTime time;
        bool silent;
    };
    void blendoraInputAudioBufferAvailable(ZVKBlendoraInput*, BDAudioBuffer* buffer) override
    {
        // Stays true for a buffer with no samples or with null planes, so check the sample count
        // as well where silence matters.
        bool silent = true;
        for (std::uint64_t p = 0; p < buffer->buffersCount(); ++p) {
            const auto* bytes = static_cast<const std::uint8_t*>(buffer->bufferAtIndex(p));
            const std::size_t length = buffer->currentSamplesCount() * buffer->format().mBytesPerFrame;
            for (std::size_t i = 0; bytes && i < length; ++i)
                silent = silent && bytes[i] == 0;
        }
        // Taken only after the scan, so readers do not wait while the bytes are checked.
        std::lock_guard lock(m_lock);
        m_entries.push_back({ buffer->currentSamplesCount(), buffer->presentationTimestamp(), silent });
    }
    std::vector<Entry> entries()
    {
        std::lock_guard lock(m_lock);
        return m_entries;
    }
    std::size_t count()
    {
        std::lock_guard lock(m_lock);
        return m_entries.size();
    }

private:
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// Every pixel of the frame equals (b, g, r, a).
inline bool isSolid(const platform::PixelBuffer& frame, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a)
{
    for (int y = 0; y < frame.height(); ++y) {
        // Steps by bytesPerRow, as rows may be padded; the padding is not compared.
        const std::uint8_t* row = frame.baseAddress() + std::size_t(y) * frame.bytesPerRow();
        for (int x = 0; x < frame.width(); ++x)
            if (row[x * 4] != b || row[x * 4 + 1] != g || row[x * 4 + 2] != r || row[x * 4 + 3] != a)
                return false;
    }
    return true;
}

// The BGRA pixel at (x, y).
inline std::array<std::uint8_t, 4> pixelAt(const platform::PixelBuffer& frame, int x, int y)
{
    // Does no range check: x and y must lie inside the frame.
    const std::uint8_t* p = frame.baseAddress() + std::size_t(y) * frame.bytesPerRow() + std::size_t(x) * 4;
    return { p[0], p[1], p[2], p[3] };
}

} // namespace inputtest

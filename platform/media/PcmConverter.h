#pragma once

#include "PcmBuffer.h"

#include <memory>
#include <optional>

struct SwrContext;

namespace platform {

// A streaming sample-format, layout and rate converter (libswresample). It keeps the resampler's
// history between blocks so consecutive blocks join without clicks; flush() returns the tail.
// Not thread-safe: use from one thread or queue.
class PcmConverter {
public:
    PcmConverter(const PcmFormat& from, const PcmFormat& to);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    bool isValid() const { return m_context != nullptr; }
    const PcmFormat& inputFormat() const { return m_from; }
    const PcmFormat& outputFormat() const { return m_to; }

    // Converts one block; the result may be shorter or longer than the rate ratio suggests
    // because of the resampler's delay. Nothing when the input's format is not `inputFormat`.
    std::optional<PcmBuffer> convert(const PcmBuffer& input);
    // Drains what the resampler still holds; then the converter starts afresh.
    PcmBuffer flush();
    // Drops what the resampler holds.
    void reset();

private:
    std::optional<PcmBuffer> run(const uint8_t* const* input, int inputFrames);

    PcmFormat m_from;
    PcmFormat m_to;
    SwrContext* m_context = nullptr;
};

} // namespace platform

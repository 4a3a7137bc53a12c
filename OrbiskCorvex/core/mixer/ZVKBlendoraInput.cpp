/*
 * Starts and stops a media source according to whether anybody listens, and passes its buffers on
 * to the listeners. Adding or removing a listener changes a weak table and then runs
 * updatePushingState(), which calls a hook only when the total moves between none and some. Pushed
 * buffers first pass shouldProceedWithMediaProcessing(). Start, stop and restart are serialised by
 * m_pushingLock, while the filter and composer share m_lock. Colour picking stands apart: it
 * fetches a frame of its own and averages a few pixels.
 */
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"

#include "OrbiskCorvex/core/mixer/ZVKBlendoraInputComposer.h"

#include <algorithm>
#include <cmath>

ZVKBlendoraInput::~ZVKBlendoraInput()
{
    if (m_mediaPushingStarted)
        inputShouldStopPushingMedia();
    m_audioListenersHashTable.removeAllObjects();
    m_videoListenersHashTable.removeAllObjects();
}

void ZVKBlendoraInput::initialize()
{
    // In a constructor shared_from_this() would throw std::bad_weak_ptr, because no shared_ptr
    // owns the object yet.
    m_composer = ZVKBlendoraInputComposer::initWithInput(shared_from_this());
}

void ZVKBlendoraInput::addVideoListener(const std::shared_ptr<ZVKBlendoraInputVideoListener>& listener)
{
    m_videoListenersHashTable.addObject(listener);
    updatePushingState();
}

void ZVKBlendoraInput::removeVideoListener(const std::shared_ptr<ZVKBlendoraInputVideoListener>& listener)
{
    m_videoListenersHashTable.removeObject(listener);
    updatePushingState();
}

void ZVKBlendoraInput::addAudioListener(const std::shared_ptr<ZVKBlendoraInputAudioListener>& listener)
{
    m_audioListenersHashTable.addObject(listener);
    updatePushingState();
}

void ZVKBlendoraInput::removeAudioListener(const std::shared_ptr<ZVKBlendoraInputAudioListener>& listener)
{
    m_audioListenersHashTable.removeObject(listener);
    updatePushingState();
}

// Counts both tables together, so a source with one audio listener keeps running when its last
// video listener leaves. Destroying a listener does not trigger this; only the add and remove
// methods do.
void ZVKBlendoraInput::updatePushingState()
{
    std::lock_guard lock(m_pushingLock);
    const auto total = m_videoListenersHashTable.count() + m_audioListenersHashTable.count();
    if (total > 0 && !m_mediaPushingStarted) {
        // Set before the hook runs: the lock is recursive, so a hook that adds a listener comes
        // back here on the same thread and must not start the source a second time.
        m_mediaPushingStarted = true;
        inputShouldStartPushingMedia();
    } else if (total == 0 && m_mediaPushingStarted) {
        inputShouldStopPushingMedia();
        m_mediaPushingStarted = false;
    }
}

void ZVKBlendoraInput::restart()
{
    std::lock_guard lock(m_pushingLock);
    if (!m_mediaPushingStarted)
        return;
    // The flag stays true across both hooks, so mediaPushingStarted() does not change during a
    // restart. A source that is not running is left alone.
    inputShouldStopPushingMedia();
    inputShouldStartPushingMedia();
}

void ZVKBlendoraInput::pushPixelBuffer(platform::PixelBuffer* buffer)
{
    if (!shouldProceedWithMediaProcessing())
        return;
    for (const auto& listener : m_videoListenersHashTable.allObjects())
        listener->blendoraInputVideoPixelBufferAvailable(this, buffer);
}

void ZVKBlendoraInput::pushAudioBuffer(BDAudioBuffer* buffer)
{
    if (!shouldProceedWithMediaProcessing())
        return;
    for (const auto& listener : m_audioListenersHashTable.allObjects())
        listener->blendoraInputAudioBufferAvailable(this, buffer);
}

void ZVKBlendoraInput::dispatchStateChange(std::uint64_t state)
{
    // Setting the same state again notifies nobody. The store sits between the two notifications,
    // so state() still gives the old value during the first and the new one during the second.
    if (m_state.load() == state)
        return;
    willChangeValueForKey("state");
    m_state.store(state);
    didChangeValueForKey("state");
}

std::shared_ptr<ZVKBlendoraInputAudioFilter> ZVKBlendoraInput::audioFilter() const
{
    std::lock_guard lock(m_lock);
    return m_audioFilter;
}

void ZVKBlendoraInput::setAudioFilter(std::shared_ptr<ZVKBlendoraInputAudioFilter> filter)
{
    std::lock_guard lock(m_lock);
    m_audioFilter = std::move(filter);
}

void ZVKBlendoraInput::setEstimatedPlaybackLatency(double seconds)
{
    m_estimatedPlaybackLatency.store(seconds);
    if (auto source = audioSource())
        source->takeInAccountEstimatedPlaybackLatency(seconds);
}

std::shared_ptr<ZVKBlendoraInputComposer> ZVKBlendoraInput::composer() const
{
    std::lock_guard lock(m_lock);
    return m_composer;
}

void ZVKBlendoraInput::setComposer(std::shared_ptr<ZVKBlendoraInputComposer> composer)
{
    std::lock_guard lock(m_lock);
    // A null composer is accepted; the video composer then skips this input.
    if (composer != m_composer)
        m_composer = std::move(composer);
}

platform::Point ZVKBlendoraInput::transformPointAccordingToOrientation(
    platform::Point point, std::int64_t orientation, double width, double height)
{
    // k is the share of the frame's width that a 9:16 column of full height takes, and p places y
    // inside that centred column. For 1920 x 1080, k = 607.5 / 1920, about 0.316, so y = 0 gives
    // 0.342, y = 0.5 gives 0.5 and y = 1 gives 0.658. With orientation 1 the point (0.25, 0)
    // becomes (0.342, 0.75).
    const float k = (9.0f * float(height) / 16.0f) / float(width);
    const float p = k * float(point.y) + (1.0f - k) / 2.0f;
    switch (orientation) {
    case 1:
        return { p, 1 - point.x };
    case 2:
        return { 1 - p, point.x };
    case 3:
        return { 1 - point.x, 1 - point.y };
    default:
        return point;
    }
}

void ZVKBlendoraInput::requestColorOfPixelAtPosition(platform::Point position, const ColorCompletion& completion)
{
    std::optional<std::map<std::string, float>> color;
    // Other pixel formats leave color empty, so the completion reports failure with zeros.
    if (videoPixelFormat() == platform::kPixelFormat32BGRA) {
        if (PixelBufferRef frame = retainedVideoFrame()) {
            const auto point
                = transformPointAccordingToOrientation(position, videoOrientation(), frame->width(), frame->height());
            color = processColorRequestWithSampleBuffer(frame.get(), point);
        }
    }
    if (!completion)
        return;
    if (color)
        completion(true, (*color)["red"], (*color)["green"], (*color)["blue"]);
    else
        completion(false, 0, 0, 0);
}

std::optional<std::map<std::string, float>> ZVKBlendoraInput::processColorRequestWithSampleBuffer(
    platform::PixelBuffer* buffer, platform::Point position)
{
    if (!buffer || buffer->pixelFormat() != platform::kPixelFormat32BGRA || !buffer->baseAddress())
        return std::nullopt;
    const long w = buffer->width(), h = buffer->height();
    // The window reaches one pixel to each side and is cut at the frame's edges. With w = 100, x =
    // 0.5 gives columns 49 to 51, x = 0 gives 0 to 1, x = 1 gives only 99, and x = 1.02 gives a
    // start beyond 99, which is an empty window.
    const long x0 = std::max(0L, long(std::trunc(position.x * w - 1)));
    const long x1 = std::min(w - 1, long(std::trunc(position.x * w + 1)));
    const long y0 = std::max(0L, long(std::trunc(position.y * h - 1)));
    const long y1 = std::min(h - 1, long(std::trunc(position.y * h + 1)));
    // A point off the frame has no window to average.
    if (x1 < x0 || y1 < y0)
        return std::nullopt;
    float red = 0, green = 0, blue = 0;
    for (long y = y0; y <= y1; ++y) {
        // Rows are stepped by bytesPerRow because a row may be padded beyond w * 4 bytes.
        const std::uint8_t* row = buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow();
        for (long x = x0; x <= x1; ++x) {
            blue += row[x * 4];
            green += row[x * 4 + 1];
            red += row[x * 4 + 2];
        }
    }
    // Divides by the pixels really summed: 9 inside the frame, but 4 at the top left corner.
    const float n = float((x1 - x0 + 1) * (y1 - y0 + 1));
    return std::map<std::string, float> { { "red", red / n / 255.0f }, { "green", green / n / 255.0f },
        { "blue", blue / n / 255.0f } };
}

void CVPixelBufferPrintParametersToLog(platform::PixelBuffer* buffer)
{
    if (!buffer)
        return;
    [[maybe_unused]] const auto parameters
        = std::make_tuple(buffer->width(), buffer->height(), buffer->bytesPerRow(), buffer->pixelFormat());
}

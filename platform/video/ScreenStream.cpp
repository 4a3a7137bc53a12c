/*
 * Copies one display's area in a timed loop, leaves out the excluded processes' windows, scales
 * the picture to the configured size and hands it to the output as NV12. ScreenStream itself is
 * only a front: its state lives in Shared, which the capture thread holds as well, so the thread
 * can finish after the stream is gone. The loop ends through stopCapture(), the destructor or a
 * failure of its own, all of which go through the same stop flag. A stream object can be started
 * only once.
 */
#include "ScreenStream.h"

#include "platform/media/PixelBufferConversion.h"
#include "platform/media/PixelBufferUtilities.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <pthread.h>

namespace platform {

// The mutex guards the output, the owner, the flags and the thread handle. The filter and the
// configuration are set in the constructor and not changed afterwards, so they are read without
// it.
struct ScreenStream::Shared {
    ContentFilter filter;
    Configuration configuration;
    std::weak_ptr<Delegate> delegate;

    std::mutex mutex;
    std::condition_variable wake;
    std::weak_ptr<Output> output;
    // Only compared, never dereferenced: it identifies the output on removal even when the weak
    // pointer has expired.
    const Output* outputAddress = nullptr;
    // Cleared by the stream's destructor: callbacks name the stream only while it exists.
    ScreenStream* owner = nullptr;
    // Never cleared, not even when starting fails, so a second startCapture() is refused in every
    // case.
    bool started = false;
    bool running = false;
    bool stopRequested = false;
    std::thread thread;
    // Opened by startCapture(), then used and closed by the stream's thread alone.
    std::unique_ptr<X11CaptureConnection> connection;
};

namespace {

// Ends `thread` and waits for it, unless this is that thread: then it ends by itself.
void finish(std::thread thread)
{
    // The handle is empty when the thread was never started or when stopCapture() has already
    // taken it.
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

bool samePixels(const PixelBuffer& one, const PixelBuffer& other)
{
    if (one.width() != other.width() || one.height() != other.height())
        return false;
    // Only the visible pixels of a row count, at four bytes each: 1920 pixels compare 7680 bytes.
    // The padding after them may differ, and so may the strides of the two buffers.
    const size_t rowBytes = size_t(one.width()) * 4;
    for (int y = 0; y < one.height(); ++y) {
        if (std::memcmp(one.data() + size_t(y) * size_t(one.bytesPerRow()),
                other.data() + size_t(y) * size_t(other.bytesPerRow()), rowBytes)
            != 0)
            return false;
    }
    return true;
}

// The filter's display as the screen shows it now; nothing when it has gone.
std::optional<X11Rect> currentBounds(X11CaptureConnection& x, const ContentFilter& filter)
{
    for (const auto& display : x.displays()) {
        // Both id and name must match, so another monitor that took over the id is not captured in
        // its place.
        if (display.displayID == filter.display.displayID && display.name == filter.display.name)
            return display.bounds.intersected(x.screenBounds());
    }
    return std::nullopt;
}

} // namespace

Error ScreenStream::error(ErrorCode code, const QString& message)
{
    return { QStringLiteral("ScreenStream"), code, message };
}

ScreenStream::ScreenStream(ContentFilter filter, Configuration configuration, std::weak_ptr<Delegate> delegate)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->filter = std::move(filter);
    m_shared->configuration = configuration;
    m_shared->delegate = std::move(delegate);
    m_shared->owner = this;
}

ScreenStream::~ScreenStream()
{
    std::thread thread;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->owner = nullptr;
        m_shared->stopRequested = true;
        m_shared->running = false;
        // The handle is taken under the lock but waited for outside it, because the thread needs
        // the same lock to notice the stop; joining while holding it would deadlock.
        thread = std::move(m_shared->thread);
    }
    m_shared->wake.notify_all();
    finish(std::move(thread));
}

const ContentFilter& ScreenStream::filter() const
{
    return m_shared->filter;
}

const ScreenStream::Configuration& ScreenStream::configuration() const
{
    return m_shared->configuration;
}

Result<void> ScreenStream::addStreamOutput(std::weak_ptr<Output> output)
{
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->outputAddress)
        return error(alreadyStarted, QStringLiteral("The stream has an output already"));
    m_shared->outputAddress = output.lock().get();
    m_shared->output = std::move(output);
    return {};
}

Result<void> ScreenStream::removeStreamOutput(const Output& output)
{
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->outputAddress != &output)
        return error(outputUnknown, QStringLiteral("The output was not added to the stream"));
    m_shared->outputAddress = nullptr;
    m_shared->output.reset();
    return {};
}

Result<void> ScreenStream::startCapture()
{
    Shared& s = *m_shared;
    {
        std::lock_guard lock(s.mutex);
        if (s.started)
            return error(alreadyStarted, QStringLiteral("The stream was started already"));
        // Claimed in a locked block of its own, so that two callers cannot both go on, while the
        // connection is opened without holding the lock.
        s.started = true;
    }
    if (s.configuration.width <= 0 || s.configuration.height <= 0)
        return error(captureFailed, QStringLiteral("The stream has no frame size"));
    auto connection = X11CaptureConnection::open(s.filter.xDisplay);
    if (!connection)
        return error(displayUnavailable,
            QStringLiteral("The X display %1 does not open")
                .arg(s.filter.xDisplay.empty() ? qEnvironmentVariable("DISPLAY")
                                               : QString::fromStdString(s.filter.xDisplay)));
    // The filter's bounds date from when the display was chosen, so they are checked against the
    // screen as it is now.
    if (s.filter.contentRect().intersected(connection->screenBounds()).isEmpty())
        return error(displayUnavailable, QStringLiteral("The display is not on the screen"));
    std::lock_guard lock(s.mutex);
    // Has to be in place before the thread starts, since run() reads it without the lock.
    s.connection = std::move(connection);
    s.running = true;
    s.thread = std::thread([shared = m_shared] { run(shared); });
    return {};
}

Result<void> ScreenStream::stopCapture()
{
    std::thread thread;
    {
        std::lock_guard lock(m_shared->mutex);
        // Also the answer after the stream ended by itself: the failure cleared `running`, and the
        // finished thread is left for the destructor to collect.
        if (!m_shared->running)
            return error(notRunning, QStringLiteral("The stream is not running"));
        m_shared->running = false;
        m_shared->stopRequested = true;
        thread = std::move(m_shared->thread);
    }
    m_shared->wake.notify_all();
    finish(std::move(thread));
    return {};
}

void ScreenStream::run(const std::shared_ptr<Shared>& shared)
{
    using FrameStatus = ScreenStream::FrameStatus;
    pthread_setname_np(pthread_self(), "screen-stream");
    ScreenStream::Shared& s = *shared;
    X11CaptureConnection& x = *s.connection;
    X11Rect rect = s.filter.contentRect().intersected(x.screenBounds());
    const int width = s.configuration.width, height = s.configuration.height;
    PixelBufferRef last;
    int refusals = 0;

    // Hands one sample over; false once the stream is stopping.
    auto deliver = [&](const PixelBufferRef& frame, FrameStatus status) {
        std::shared_ptr<ScreenStream::Output> output;
        ScreenStream* owner;
        {
            std::lock_guard lock(s.mutex);
            if (s.stopRequested)
                return false;
            // The output is pinned under the lock and called outside it, so it may call
            // stopCapture() or removeStreamOutput() from its callback without deadlocking. With no
            // output the loop carries on capturing.
            output = s.output.lock();
            owner = s.owner;
        }
        if (output && owner)
            output->streamDidOutput(*owner, frame, status);
        return true;
    };
    // Ends the stream by itself and says why, unless it is being stopped anyway.
    auto fail = [&](ScreenStream::ErrorCode code, const QString& message) {
        std::shared_ptr<ScreenStream::Delegate> delegate;
        ScreenStream* owner;
        {
            std::lock_guard lock(s.mutex);
            s.running = false;
            // A stop that was asked for first wins, and the delegate then hears nothing.
            if (s.stopRequested)
                return;
            s.stopRequested = true;
            delegate = s.delegate.lock();
            owner = s.owner;
        }
        if (delegate && owner)
            delegate->streamDidStop(*owner, ScreenStream::error(code, message));
    };

    while (true) {
        const auto began = std::chrono::steady_clock::now();
        if (x.screenLayoutChanged()) {
            const auto bounds = currentBounds(x, s.filter);
            if (!bounds || bounds->isEmpty()) {
                fail(ScreenStream::displayRemoved, QStringLiteral("The shared display was removed"));
                break;
            }
            rect = *bounds;
            // Forgetting the previous picture makes the next grab count as new, even if the pixels
            // happen to be the same after the layout change.
            last = nullptr;
        }
        PixelBufferRef grabbed = x.grabScreen(rect, s.filter.excludedWindowIDs(x, rect));
        if (!grabbed) {
            // A broken connection ends the stream at once. Otherwise two refusals in a row are
            // each retried after the usual wait and the third ends it; a successful grab sets the
            // count back to 0.
            if (x.isBroken() || ++refusals >= 3) {
                fail(ScreenStream::captureFailed,
                    x.isBroken() ? QStringLiteral("The connection to the X display broke")
                                 : QStringLiteral("The X server refused the screen copy"));
                break;
            }
        } else {
            refusals = 0;
            bool delivered;
            // The unscaled grabs are compared, so an unchanged screen costs neither scaling nor
            // conversion, and the output gets an idle notice without a frame.
            if (last && samePixels(*last, *grabbed)) {
                delivered = deliver(nullptr, FrameStatus::idle);
            } else {
                last = grabbed;
                auto fitted = PixelBuffer::create(width, height, PixelFormat::bgra32);
                PixelBufferRef frame;
                if (fitted) {
                    cv::Mat target = matView(*fitted);
                    // The target already has the final size and pixel type, so the result is
                    // written straight into `fitted`; otherwise OpenCV would allocate memory of
                    // its own. Width and height are scaled independently to fill the configured
                    // frame.
                    cv::resize(matView(*grabbed), target, target.size(), 0, 0, cv::INTER_AREA);
                    frame = convertToNV12(*fitted);
                }
                // When no buffer could be made or converted, the output is told with a blank
                // status and the stream goes on.
                delivered = frame ? deliver(frame, FrameStatus::complete) : deliver(nullptr, FrameStatus::blank);
            }
            if (!delivered)
                break;
        }
        std::unique_lock lock(s.mutex);
        // The interval counts from the start of the pass: with 33 ms allowed and 10 ms spent, this
        // waits 23 ms, and after a slower pass it does not wait. A stop request wakes it early.
        if (s.wake.wait_until(lock, began + s.configuration.minimumFrameInterval, [&] { return s.stopRequested; }))
            break;
    }
    last = nullptr;
    // Closed here, on the thread that used it, because the last reference to Shared may be dropped
    // on another one.
    s.connection.reset();
}

} // namespace platform

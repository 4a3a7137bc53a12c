#include "ScreenCaptureManager.h"

#include "platform/media/PixelBufferConversion.h"
#include "platform/media/PixelBufferUtilities.h"
#include "platform/video/X11ScreenGrabber.h"

#include <cstring>

#include <opencv2/imgproc.hpp>

namespace kalvo {

using State = ContentCaptureManager::State;

QSize fittedCaptureSize(const QSize& displayPixels)
{
    if (displayPixels.width() <= 0 || displayPixels.height() <= 0)
        return {};
    const double scale = std::min(1280.0 / displayPixels.width(), 720.0 / displayPixels.height());
    return QSize(int(displayPixels.width() * scale), int(displayPixels.height() * scale));
}

// What one running stream owns; lives on the stream's thread.
class StreamContext {
public:
    std::unique_ptr<platform::X11ScreenGrabber> grabber;
    QRect region;
    QSize size;
    platform::PixelBufferRef lastSent;
};

ScreenCaptureManager::ScreenCaptureManager(
    std::shared_ptr<ScreenPicker> picker, std::chrono::milliseconds minimumFrameInterval)
    : m_picker(std::move(picker))
    , m_interval(minimumFrameInterval)
{
}

ScreenCaptureManager::~ScreenCaptureManager()
{
    stopStream();
}

void ScreenCaptureManager::setDelegate(std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

State ScreenCaptureManager::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

QSize ScreenCaptureManager::streamSize() const
{
    std::lock_guard lock(m_mutex);
    return m_streamSize;
}

void ScreenCaptureManager::setState(State state)
{
    std::shared_ptr<ContentCaptureManager::ContentProviderDelegate> delegate;
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
        delegate = m_delegate.lock();
    }
    if (delegate)
        delegate->contentProvider(*this, state);
}

void ScreenCaptureManager::startCapture()
{
    setState({ State::starting, std::nullopt });
    {
        std::lock_guard lock(m_mutex);
        m_pickerOpen = true;
    }
    std::weak_ptr<ScreenCaptureManager> weak = weak_from_this();
    m_picker->present([weak](platform::Result<std::optional<ScreenPicker::Choice>> result) {
        if (auto self = weak.lock())
            self->pickerDidFinish(std::move(result));
    });
}

void ScreenCaptureManager::pickerDidFinish(platform::Result<std::optional<ScreenPicker::Choice>> result)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_pickerOpen)
            return; // dismissed meanwhile
        m_pickerOpen = false;
    }
    if (!result) {
        setState({ State::failed, result.error() });
        m_picker->dismiss();
        m_logger.logFault(QStringLiteral("Content sharing picker failed: ") + result.error().description());
        return;
    }
    if (!result.value()) {
        setState({ State::cancelled, std::nullopt });
        m_picker->dismiss();
        m_logger.logDebug(QStringLiteral("Content sharing picker cancelled"));
        return;
    }
    setState({ State::preparing, std::nullopt });
    startStream(*result.value());
    m_logger.logDebug(QStringLiteral("Content sharing picker updated"));
}

void ScreenCaptureManager::startStream(const ScreenPicker::Choice& choice)
{
    stopStream();
    auto grabber = platform::X11ScreenGrabber::open(choice.display);
    if (!grabber) {
        setState({ State::failed, grabber.error() });
        m_logger.logFault(grabber.error().description());
        return;
    }
    auto stream = std::make_unique<StreamContext>();
    stream->region = choice.region.value_or(grabber.value()->screenRect()).intersected(grabber.value()->screenRect());
    stream->size = fittedCaptureSize(stream->region.size());
    stream->grabber = std::move(grabber.value());
    if (stream->size.isEmpty()) {
        setState({ State::failed,
            platform::Error {
                QStringLiteral("ScreenCaptureManager"), 1, QStringLiteral("The chosen display has no pixels") } });
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_stopRequested = false;
        m_streamSize = stream->size;
    }
    m_thread = std::thread([this, stream = std::move(stream)]() mutable { run(std::move(stream)); });
    setState({ State::capturing, std::nullopt });
}

void ScreenCaptureManager::run(std::unique_ptr<StreamContext> stream)
{
    pthread_setname_np(pthread_self(), "screen-capture");
    while (true) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopRequested)
                return;
        }
        auto grabbed = stream->grabber->grab(stream->region);
        if (!grabbed) {
            streamDidStop(grabbed.error());
            return;
        }
        const platform::PixelBuffer& screen = *grabbed.value();
        bool unchanged = stream->lastSent && stream->lastSent->width() == screen.width()
            && stream->lastSent->height() == screen.height();
        for (int y = 0; unchanged && y < screen.height(); ++y)
            unchanged = std::memcmp(stream->lastSent->data() + size_t(y) * stream->lastSent->bytesPerRow(),
                            screen.data() + size_t(y) * screen.bytesPerRow(), size_t(screen.width()) * 4)
                == 0;
        if (!unchanged) {
            stream->lastSent = grabbed.value();
            auto fitted = platform::PixelBuffer::create(
                stream->size.width(), stream->size.height(), platform::PixelFormat::bgra32);
            cv::Mat target = platform::matView(*fitted);
            cv::resize(platform::matView(screen), target, target.size(), 0, 0, cv::INTER_AREA);
            auto frame = platform::convertToNV12(*fitted);
            std::shared_ptr<ContentCaptureManager::ContentProviderDelegate> delegate;
            {
                std::lock_guard lock(m_mutex);
                delegate = m_delegate.lock();
            }
            if (delegate && frame)
                delegate->contentProvider(*this, frame);
        }
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, m_interval, [&] { return m_stopRequested; });
    }
}

void ScreenCaptureManager::stopStream()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopRequested = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void ScreenCaptureManager::stopCapture()
{
    bool streaming;
    bool pickerOpen;
    {
        std::lock_guard lock(m_mutex);
        streaming = m_thread.joinable() && !m_stopRequested;
        pickerOpen = m_pickerOpen;
        m_pickerOpen = false;
    }
    if (streaming) {
        stopStream();
        setState({ State::finished, std::nullopt });
        m_picker->dismiss();
    } else if (pickerOpen) {
        // Stopping while the picker is open stops everything, picker included.
        m_picker->dismiss();
        setState({ State::finished, std::nullopt });
    }
}

void ScreenCaptureManager::streamDidStop(std::optional<platform::Error> error)
{
    {
        std::lock_guard lock(m_mutex);
        m_stopRequested = true;
    }
    m_wake.notify_all();
    if (!error) {
        m_logger.logDebug(QStringLiteral("User stopped screen sharing from system picker"));
        setState({ State::finished, std::nullopt });
    } else {
        m_logger.logFault(error->description());
        setState({ State::failed, error });
    }
    m_picker->dismiss();
}

} // namespace kalvo

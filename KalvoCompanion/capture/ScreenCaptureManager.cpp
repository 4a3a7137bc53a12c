/*
 * Runs a screen-sharing session: the picker reports the chosen display, a stream is built for it,
 * and state changes and frames go to the delegate. startCapture() opens the picker,
 * contentSharingPickerDidUpdate() starts or restarts the stream through startStream(), and
 * stopCapture(), a cancel or streamStopped() ends the session. The stream calls back on its own
 * thread, so m_mutex guards the delegate, the state and the stream pointer. That mutex is not
 * recursive, so calls that start or stop a stream or reach the delegate are made after it is
 * released.
 */
#include "ScreenCaptureManager.h"

#include "DisplayPicker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <unistd.h>

namespace kalvo {

using State = ContentCaptureManager::State;
using platform::ScreenStream;

QSize fittedCaptureSize(const QSize& displayPixels)
{
    // The default QSize is -1 x -1, not 0 x 0, so isValid() tells this result apart.
    if (displayPixels.width() <= 0 || displayPixels.height() <= 0)
        return {};
    // The tighter of the two limits wins: 2560 x 1600 gives min(0.5, 0.45) = 0.45, so 1152 x 720.
    // The scale may exceed 1, so a small display is enlarged: 640 x 480 becomes 960 x 720.
    const double scale = std::min(1280.0 / displayPixels.width(), 720.0 / displayPixels.height());
    return QSize(int(displayPixels.width() * scale), int(displayPixels.height() * scale));
}

namespace {

// False also when there is no application object, which is why the destructor tests for one again
// before it queues work.
bool onMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

ScreenCaptureManager::ScreenCaptureManager(
    std::shared_ptr<ContentSharingPicker> picker, std::chrono::milliseconds minimumFrameInterval)
    : m_contentSharingPicker(picker ? std::move(picker) : std::make_shared<DisplayPicker>())
    , m_interval(minimumFrameInterval)
{
}

ScreenCaptureManager::~ScreenCaptureManager()
{
    std::shared_ptr<ScreenStream> stream;
    {
        // The pointer is taken out under the lock but released after it, because the stream's
        // callbacks lock the same mutex.
        std::lock_guard lock(m_mutex);
        stream = std::move(m_contentSharingStream);
    }
    // Stops it; from the stream's own thread it ends there by itself.
    stream.reset();
    // The picker's windows belong to the main thread.
    if (!onMainThread() && QCoreApplication::instance())
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [picker = std::move(m_contentSharingPicker)] {}, Qt::QueuedConnection);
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

std::optional<platform::ContentFilter> ScreenCaptureManager::contentFilter() const
{
    std::lock_guard lock(m_mutex);
    if (!m_contentSharingStream)
        return std::nullopt;
    return m_contentSharingStream->filter();
}

QSize ScreenCaptureManager::streamSize() const
{
    std::lock_guard lock(m_mutex);
    if (!m_contentSharingStream)
        return {};
    return QSize(m_contentSharingStream->configuration().width, m_contentSharingStream->configuration().height);
}

void ScreenCaptureManager::setState(State state)
{
    // The delegate is called without the lock, so it may ask for state(), contentFilter() or
    // streamSize() from inside the call. The shared pointer keeps it alive until the call returns,
    // and the new state is stored before it hears of it.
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
    ContentSharingPicker::Configuration configuration;
    configuration.allowedPickingModes = ContentSharingPicker::singleDisplay;
    // The program's own windows, those of the page processes it starts (the digital twin's window,
    // the login page) included: the filter leaves out the whole tree under this process.
    configuration.excludedProcessIDs = { std::int64_t(::getpid()) };
    configuration.allowsChangingSelectedContent = true;
    m_contentSharingPicker->setConfiguration(configuration);
    m_contentSharingPicker->setActive(true);
    // Observing begins before the picker is shown, so that a quick choice is not missed.
    // weak_from_this() is empty unless a shared_ptr owns this manager, so the object must be
    // created that way.
    m_contentSharingPicker->addObserver(weak_from_this());
    m_contentSharingPicker->present();
}

void ScreenCaptureManager::contentSharingPickerDidUpdate(const platform::ContentFilter& filter)
{
    setState({ State::preparing, std::nullopt });
    startStream(filter);
    m_logger.logDebug(QStringLiteral("Content sharing picker updated"));
}

void ScreenCaptureManager::startStream(const platform::ContentFilter& filter)
{
    // Common exit for a failed step: reports the failure, then drops the stored stream. As in the
    // destructor, the stream is let go outside the lock.
    auto fail = [&](const platform::Error& error) {
        setState({ State::failed, error });
        std::shared_ptr<ScreenStream> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped = std::move(m_contentSharingStream);
        }
        dropped.reset();
        m_logger.logFault(error.description());
    };
    std::shared_ptr<ScreenStream> previous;
    {
        std::lock_guard lock(m_mutex);
        previous = m_contentSharingStream;
    }
    if (previous) {
        // The output is detached before the old stream stops, so that frames of the previous
        // display do not mix with the new session. If either step fails, no new stream is made.
        if (auto removed = previous->removeStreamOutput(*this); !removed)
            return fail(removed.error());
        if (auto stopped = previous->stopCapture(); !stopped)
            return fail(stopped.error());
    }
    // The rectangle is in points, so it is scaled to pixels before fitting: 1280 x 800 at a scale
    // of 2 is 2560 x 1600 and is captured at 1152 x 720.
    const platform::X11Rect rect = filter.contentRect();
    const QSize size = fittedCaptureSize(
        QSize(int(rect.width * filter.pointPixelScale()), int(rect.height * filter.pointPixelScale())));
    const ScreenStream::Configuration configuration { size.width(), size.height(), m_interval };
    // The stream gets weak references as delegate and output, since the manager owns the stream
    // and strong ones would form a cycle. The output is added before the start so that the first
    // frame has a receiver.
    auto stream = std::make_shared<ScreenStream>(filter, configuration, weak_from_this());
    if (auto added = stream->addStreamOutput(weak_from_this()); !added)
        return fail(added.error());
    if (auto started = stream->startCapture(); !started)
        return fail(started.error());
    {
        // The new stream is stored after it has started, so a start that fails never becomes the
        // current stream.
        std::lock_guard lock(m_mutex);
        previous = std::exchange(m_contentSharingStream, stream);
    }
    setState({ State::capturing, std::nullopt });
}

void ScreenCaptureManager::contentSharingPickerDidCancel()
{
    setState({ State::cancelled, std::nullopt });
    endPicker();
    m_logger.logDebug(QStringLiteral("Content sharing picker cancelled"));
}

void ScreenCaptureManager::contentSharingPickerStartDidFail(const platform::Error& error)
{
    setState({ State::failed, error });
    endPicker();
    m_logger.logFault(QStringLiteral("Content sharing picker failed: ") + error.description());
}

// Stops the stream, then reports the end itself as userStopped, which streamStopped() turns into
// "finished" rather than "failed".
void ScreenCaptureManager::contentSharingPickerDidStopSharing()
{
    // The sharing controls stand for the system's: the stream ends as the system would end it.
    std::shared_ptr<ScreenStream> stream;
    {
        std::lock_guard lock(m_mutex);
        stream = m_contentSharingStream;
    }
    if (stream)
        stream->stopCapture();
    streamStopped(ScreenStream::error(ScreenStream::userStopped, QStringLiteral("The user stopped sharing")));
}

// Ignores a stream that is not the current one. After stopCapture() has moved the pointer out, a
// late report finds null here and cannot turn "finished" into "failed".
void ScreenCaptureManager::streamDidStop(ScreenStream& stream, const platform::Error& error)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_contentSharingStream.get() != &stream)
            return;
    }
    streamStopped(error);
}

void ScreenCaptureManager::streamStopped(const platform::Error& error)
{
    // Domain and code must both match, since the same number may mean something else in another
    // domain.
    if (error.domain == QLatin1String("ScreenStream") && error.code == ScreenStream::userStopped) {
        m_logger.logDebug(QStringLiteral("User stopped screen sharing from system picker"));
        setState({ State::finished, std::nullopt });
    } else {
        m_logger.logFault(error.description());
        setState({ State::failed, error });
    }
    endPicker();
}

void ScreenCaptureManager::stopCapture()
{
    std::shared_ptr<ScreenStream> stream;
    {
        std::lock_guard lock(m_mutex);
        stream = std::move(m_contentSharingStream);
    }
    if (!stream)
        return;
    // Errors while stopping are logged and nothing more: the session still ends as "finished" and
    // the picker is still closed.
    if (auto removed = stream->removeStreamOutput(*this); !removed)
        m_logger.logFault(removed.error().description());
    if (auto stopped = stream->stopCapture(); !stopped)
        m_logger.logFault(stopped.error().description());
    stream.reset();
    setState({ State::finished, std::nullopt });
    endPicker();
}

void ScreenCaptureManager::endPicker()
{
    if (onMainThread()) {
        m_contentSharingPicker->removeObserver(*this);
        m_contentSharingPicker->setActive(false);
        return;
    }
    // The weak pointer lets the manager die before the queued call runs; the call then does
    // nothing. Otherwise it comes back to this method on the main thread and takes the branch
    // above.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->endPicker();
        },
        Qt::QueuedConnection);
}

void ScreenCaptureManager::streamDidOutput(
    ScreenStream&, const platform::PixelBufferRef& frame, ScreenStream::FrameStatus status)
{
    // Incomplete frames are dropped here, before the lock is taken. The rest are delivered on the
    // stream's thread, so the delegate must expect that.
    if (status != ScreenStream::FrameStatus::complete || !frame)
        return;
    std::shared_ptr<ContentCaptureManager::ContentProviderDelegate> delegate;
    {
        std::lock_guard lock(m_mutex);
        delegate = m_delegate.lock();
    }
    if (delegate)
        delegate->contentProvider(*this, frame);
}

} // namespace kalvo

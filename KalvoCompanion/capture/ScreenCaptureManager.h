#pragma once

#include "ContentCaptureManager.h"
#include "ContentSharingPicker.h"
#include "platform/core/Logger.h"
#include "platform/video/ScreenStream.h"

#include <QSize>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace kalvo {

// The largest size of the display's aspect ratio inside 1280 x 720, whole pixels.
QSize fittedCaptureSize(const QSize& displayPixels);

// Shares the display the user chooses in the picker, at most once a `minimumFrameInterval` (a
// second), fitted into 1280 x 720, as NV12 frames on the stream's thread; only complete frames go
// on, so an unchanged display sends none. Another choice made while sharing restarts the stream
// on the new display. The program's own windows are neither offered nor shared.
class ScreenCaptureManager : public ContentCaptureManager::ContentProvider,
                             public ContentSharingPicker::Observer,
                             public platform::ScreenStream::Delegate,
                             public platform::ScreenStream::Output,
                             public std::enable_shared_from_this<ScreenCaptureManager> {
public:
    // Made on the main thread; without a picker it makes the program's own (DisplayPicker).
    explicit ScreenCaptureManager(std::shared_ptr<ContentSharingPicker> picker = {},
        std::chrono::milliseconds minimumFrameInterval = std::chrono::seconds(1));
    ~ScreenCaptureManager() override;

    ContentCaptureManager::ContentType contentType() const override
    {
        return ContentCaptureManager::ContentType::screen;
    }
    void setDelegate(std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> delegate) override;
    ContentCaptureManager::State state() const override;
    // Shows the picker. Main thread.
    void startCapture() override;
    // Stops a running stream ("finished") and ends the picker; without a stream (the picker still
    // open) it does nothing at all. Main thread.
    void stopCapture() override;

    void contentSharingPickerDidUpdate(const platform::ContentFilter& filter) override;
    void contentSharingPickerDidCancel() override;
    void contentSharingPickerStartDidFail(const platform::Error& error) override;
    void contentSharingPickerDidStopSharing() override;

    void streamDidStop(platform::ScreenStream& stream, const platform::Error& error) override;
    void streamDidOutput(platform::ScreenStream& stream, const platform::PixelBufferRef& frame,
        platform::ScreenStream::FrameStatus status) override;

    ContentSharingPicker& contentSharingPicker() const { return *m_contentSharingPicker; }
    // The stream's filter and frame size, while there is a stream.
    std::optional<platform::ContentFilter> contentFilter() const;
    QSize streamSize() const;

private:
    void setState(ContentCaptureManager::State state);
    void startStream(const platform::ContentFilter& filter);
    void streamStopped(const platform::Error& error);
    // Leaves the picker: no more of its news, its windows closed. Queued to the main thread.
    void endPicker();

    std::shared_ptr<ContentSharingPicker> m_contentSharingPicker;
    std::chrono::milliseconds m_interval;
    mutable std::mutex m_mutex; // the stream reports from its own thread
    std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> m_delegate;
    ContentCaptureManager::State m_state;
    std::shared_ptr<platform::ScreenStream> m_contentSharingStream;
    platform::Logger m_logger { "ScreenCaptureManager" };
};

} // namespace kalvo

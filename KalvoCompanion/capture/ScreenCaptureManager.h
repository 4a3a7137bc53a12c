#pragma once

#include "ContentCaptureManager.h"
#include "platform/core/Logger.h"

#include <QRect>
#include <QSize>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kalvo {

// Chooses the display to share. X11 has no system picker: the default one offers the whole X
// screen at once; a window may put a chooser of its own in its place.
class ScreenPicker {
public:
    struct Choice {
        QString display; // X display name; empty: $DISPLAY
        std::optional<QRect> region; // pixels; empty: the whole screen
    };
    // Called once: a choice, nothing when cancelled, or an error when the picker cannot start.
    using Completion = std::function<void(platform::Result<std::optional<Choice>>)>;
    virtual ~ScreenPicker() = default;
    virtual void present(Completion completion) = 0;
    // Closes the picker without an answer (its completion is not called).
    virtual void dismiss() = 0;
};

class WholeScreenPicker : public ScreenPicker {
public:
    void present(Completion completion) override { completion(std::optional<Choice>(Choice {})); }
    void dismiss() override { }
};

// The largest size of the display's aspect ratio inside 1280 x 720, whole pixels.
QSize fittedCaptureSize(const QSize& displayPixels);

// Shares one display at most once a `minimumFrameInterval` (a second), fitted into 1280 x 720,
// as NV12 frames on its own thread; frames identical to the last one sent are dropped, as an
// idle display sends none.
class ScreenCaptureManager : public ContentCaptureManager::ContentProvider,
                             public std::enable_shared_from_this<ScreenCaptureManager> {
public:
    explicit ScreenCaptureManager(std::shared_ptr<ScreenPicker> picker = std::make_shared<WholeScreenPicker>(),
        std::chrono::milliseconds minimumFrameInterval = std::chrono::seconds(1));
    ~ScreenCaptureManager() override;

    ContentCaptureManager::ContentType contentType() const override
    {
        return ContentCaptureManager::ContentType::screen;
    }
    void setDelegate(std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> delegate) override;
    ContentCaptureManager::State state() const override;
    void startCapture() override;
    // Stops the stream, or closes a picker still open: either way capture ends ("finished").
    void stopCapture() override;
    // The user ended sharing outside the application.
    void streamDidStop(std::optional<platform::Error> error);

    // The frame size of the running stream.
    QSize streamSize() const;

private:
    void setState(ContentCaptureManager::State state);
    void pickerDidFinish(platform::Result<std::optional<ScreenPicker::Choice>> result);
    void startStream(const ScreenPicker::Choice& choice);
    void stopStream();
    void run(std::unique_ptr<class StreamContext> stream);

    std::shared_ptr<ScreenPicker> m_picker;
    std::chrono::milliseconds m_interval;
    mutable std::mutex m_mutex;
    std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> m_delegate;
    ContentCaptureManager::State m_state;
    bool m_pickerOpen = false;
    std::thread m_thread;
    bool m_stopRequested = false;
    std::condition_variable m_wake;
    QSize m_streamSize;
    platform::Logger m_logger { "ScreenCaptureManager" };
};

} // namespace kalvo

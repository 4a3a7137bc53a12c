#pragma once

#include "ContentFilter.h"
#include "platform/core/Error.h"
#include "platform/core/PixelBuffer.h"

#include <QString>

#include <chrono>
#include <memory>

namespace platform {

// One display's pixels at a steady pace, fitted into the configured size as NV12 (video range),
// on a thread of its own. A pass that finds the display unchanged sends an idle sample without an
// image, so an unchanged display costs its receiver nothing.
class ScreenStream {
public:
    struct Configuration {
        int width = 0;
        int height = 0;
        std::chrono::milliseconds minimumFrameInterval { 1000 };
    };
    enum class FrameStatus { complete, idle, blank, suspended, started, stopped };

    // Errors of the domain "ScreenStream". `userStopped` is the code a stream ended from the
    // sharing controls carries.
    enum ErrorCode : int {
        displayUnavailable = 1,
        alreadyStarted = 2,
        notRunning = 3,
        outputUnknown = 4,
        captureFailed = 5,
        displayRemoved = 6,
        userStopped = -3817,
    };
    static Error error(ErrorCode code, const QString& message);

    // Told on the stream's thread when the stream stopped by itself; it captures nothing more.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void streamDidStop(ScreenStream& stream, const Error& error) = 0;
    };
    // Every sample, on the stream's thread; `frame` is null unless the status is complete.
    class Output {
    public:
        virtual ~Output() = default;
        virtual void streamDidOutput(ScreenStream& stream, const PixelBufferRef& frame, FrameStatus status) = 0;
    };

    ScreenStream(ContentFilter filter, Configuration configuration, std::weak_ptr<Delegate> delegate);
    // Stops the capture. From one of its own callbacks it leaves the thread to end by itself.
    ~ScreenStream();
    ScreenStream(const ScreenStream&) = delete;
    ScreenStream& operator=(const ScreenStream&) = delete;

    const ContentFilter& filter() const;
    const Configuration& configuration() const;

    // One output at a time: a second one is refused (`alreadyStarted`).
    Result<void> addStreamOutput(std::weak_ptr<Output> output);
    // `outputUnknown` unless it is the output added.
    Result<void> removeStreamOutput(const Output& output);
    // Opens the display and starts the thread: `displayUnavailable` when the display does not
    // open or the filter's display is not on its screen, `alreadyStarted` the second time.
    Result<void> startCapture();
    // Waits for the thread to end; `notRunning` when it was not started or ended by itself.
    Result<void> stopCapture();

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);
    std::shared_ptr<Shared> m_shared;
};

} // namespace platform

#pragma once

#include "platform/core/Error.h"
#include "platform/core/PixelBuffer.h"

#include <QRect>
#include <QString>

#include <memory>

namespace platform {

// Copies the X screen's pixels (BGRA, opaque) through MIT-SHM, or plain GetImage where the
// server has no shared memory. One thread at a time.
class X11ScreenGrabber {
public:
    // Error "X11ScreenGrabber" 1 when the display does not open ($DISPLAY when empty).
    static Result<std::unique_ptr<X11ScreenGrabber>> open(const QString& display = {});
    ~X11ScreenGrabber();

    // The whole screen in pixels.
    QRect screenRect() const;
    bool usesSharedMemory() const;
    // `region` must lie inside the screen; error 2 when the server refuses the copy.
    Result<PixelBufferRef> grab(const QRect& region);

private:
    struct State;
    explicit X11ScreenGrabber(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace platform

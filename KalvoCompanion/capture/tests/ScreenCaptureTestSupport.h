/*
 * Supports tests that share a window and check what arrives. A test drives the manager through
 * ManualPicker, whose tell() plays the user's choice to the registered observers, and Recorder
 * gathers the resulting starts, stops and frames under one mutex. The luma helpers then compare
 * the middle of a received frame with the colour that was painted. LogLines works apart from
 * these: it takes over the process-wide Qt message handler for as long as it lives.
 */
#pragma once

// What the screen-sharing tests share: a recording delegate, a picker the test answers by hand,
// windows of one colour, the log, and the luma a colour has in a shared frame.
#include "KalvoCompanion/capture/ContentCaptureManager.h"
#include "KalvoCompanion/capture/ContentSharingPicker.h"
#include "testing/PaintedWindow.h"

#include <QColor>
#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace kalvo::capture_test {

// BT.709 video-range luma of an sRGB colour.
inline int luma(const QColor& colour)
{
    // The three weights add up to 1, so black gives 16 and white 235; adding 0.5 before the cast
    // rounds to nearest. Pure red is 16 + 219 * 0.2126 = 62.56, hence 63.
    return int(16 + 219 * (0.2126 * colour.red() + 0.7152 * colour.green() + 0.0722 * colour.blue()) / 255 + 0.5);
}

inline int centreLuma(const platform::PixelBufferRef& frame)
{
    // Rows may be padded, so the row offset uses bytesPerRow, not the width: a 4x4 frame with 8
    // bytes per row reads byte 2 * 8 + 2 = 18. The frame must be non-null.
    return frame->data(0)[size_t(frame->height() / 2) * size_t(frame->bytesPerRow(0)) + size_t(frame->width() / 2)];
}

using testing_support::paintedWindow;

// Records what the manager tells its delegate, from whichever thread.
class Recorder : public ContentCaptureManager::Delegate {
public:
    void contentCaptureDidStart() override { add(m_starts); }
    void contentCaptureDidStop() override { add(m_stops); }
    void contentCaptureDidCapture(const platform::PixelBufferRef& frame) override
    {
        std::lock_guard lock(m_mutex);
        m_frames.push_back(frame);
    }
    int starts() const { return read(m_starts); }
    int stops() const { return read(m_stops); }
    size_t frameCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames.size();
    }
    platform::PixelBufferRef lastFrame() const
    {
        std::lock_guard lock(m_mutex);
        // Null until a first frame has arrived, so check it before passing it to centreLuma().
        return m_frames.empty() ? nullptr : m_frames.back();
    }

private:
    // Takes the mutex itself, which is not recursive: never call it with m_mutex already held.
    void add(int& counter)
    {
        std::lock_guard lock(m_mutex);
        ++counter;
    }
    int read(const int& counter) const
    {
        std::lock_guard lock(m_mutex);
        return counter;
    }
    mutable std::mutex m_mutex;
    int m_starts = 0;
    int m_stops = 0;
    std::vector<platform::PixelBufferRef> m_frames;
};

// A picker the test answers by hand.
class ManualPicker : public ContentSharingPicker {
public:
    void setConfiguration(const Configuration& value) override { configuration = value; }
    void setActive(bool value) override { active = value; }
    bool isActive() const override { return active; }
    void addObserver(std::weak_ptr<Observer> observer) override { observers.push_back(std::move(observer)); }
    void removeObserver(const Observer& observer) override
    {
        // Matches by address through the weak pointer. An observer already being destroyed no
        // longer locks, so its entry stays behind and tell() skips it.
        std::erase_if(observers, [&](const auto& kept) { return kept.lock().get() == &observer; });
    }
    void present() override { ++presented; }

    template <class Call> void tell(Call call)
    {
        // Iterates over a copy because a call may add or remove observers, which would invalidate
        // iterators into the live list. An observer removed during the round is still called if it
        // is alive.
        const auto copy = observers;
        for (const auto& weak : copy)
            if (auto observer = weak.lock())
                call(*observer);
    }

    Configuration configuration;
    bool active = false;
    int presented = 0;
    std::vector<std::weak_ptr<Observer>> observers;
};

// Collects the log lines of every category while alive, debug lines included.
class LogLines {
public:
    LogLines()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("com.orbisk.*.debug=true"));
        // Set before the handler is installed, so that the first message already finds its
        // collector; the destructor undoes the two in reverse. The pointer is shared by the whole
        // process, so keep one instance alive at a time.
        current() = this;
        m_previous = qInstallMessageHandler(&LogLines::handle);
    }
    ~LogLines()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    QStringList take()
    {
        QMutexLocker lock(&m_mutex);
        return std::exchange(m_lines, {});
    }

private:
    static LogLines*& current()
    {
        static LogLines* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (auto* capture = current()) {
            QMutexLocker lock(&capture->m_mutex);
            capture->m_lines << message;
        }
    }
    QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace kalvo::capture_test

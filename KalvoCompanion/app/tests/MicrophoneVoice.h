#pragma once

// A user talking into the test environment's pipe microphone (scripts/test-env's PulseAudio pipe
// source: 16-bit mono at 48 kHz, read as fast as it is written, so it is written at about real
// time).
#include <QByteArray>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kalvo::testing {

class MicrophoneVoice {
public:
    // The pipe scripts/test-env made, or empty outside it.
    static QByteArray pipe() { return qgetenv("KALVO_TEST_MICROPHONE_FIFO"); }

    // Says `speech` (16-bit mono at 48 kHz) followed by two seconds of silence, over and over,
    // until `fallSilent()`; then silence (a microphone keeps delivering) until destroyed. `live`:
    // as a real microphone, what nobody reads is lost (the sound server stops reading an unused
    // pipe, which would otherwise hold the speech back for whoever opens it later).
    MicrophoneVoice(QByteArray fifo, QByteArray speech, bool live = false)
        : m_live(live)
        , m_thread([this, fifo = std::move(fifo), speech = std::move(speech)] { run(fifo, speech); })
    {
    }
    ~MicrophoneVoice()
    {
        m_stop = true;
        m_thread.join();
    }
    MicrophoneVoice(const MicrophoneVoice&) = delete;
    MicrophoneVoice& operator=(const MicrophoneVoice&) = delete;

    void fallSilent() { m_silent = true; }
    // How many times the speech was said to its end.
    int utterances() const { return m_utterances; }

private:
    void run(const QByteArray& fifo, const QByteArray& speech)
    {
        const int fd = ::open(fifo.constData(), O_WRONLY | O_CLOEXEC | (m_live ? O_NONBLOCK : 0));
        if (fd < 0)
            return;
        // The smallest pipe (a few pages) holds back at most a block or two.
        if (m_live)
            ::fcntl(fd, F_SETPIPE_SZ, 9600);
        // 100 ms blocks.
        const QByteArray silence(9600, '\0');
        auto write = [&](const QByteArray& block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(95));
            const auto written = ::write(fd, block.constData(), size_t(block.size()));
            // Live, what does not fit is lost.
            return written == block.size() || (m_live && (written >= 0 || errno == EAGAIN));
        };
        bool open = true;
        while (open && !m_stop) {
            qsizetype at = 0;
            for (; open && !m_stop && !m_silent && at < speech.size(); at += silence.size())
                open = write(speech.mid(at, silence.size()));
            if (at >= speech.size())
                ++m_utterances;
            for (int i = 0; open && !m_stop && i < 20; ++i)
                open = write(silence);
        }
        ::close(fd);
    }

    const bool m_live;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_silent { false };
    std::atomic<int> m_utterances { 0 };
    std::thread m_thread;
};

} // namespace kalvo::testing

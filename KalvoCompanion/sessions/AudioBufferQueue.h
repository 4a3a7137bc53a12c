#pragma once

#include "AudioConverter.h"
#include "LiveSessionVocabulary.h"
#include "platform/core/SerialQueue.h"
#include "platform/media/PcmBuffer.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kalvo {

class LiveAPIClient;

// All audio of one live session passes here, on one serial queue: microphone buffers are turned
// into the client's wire format, and received speech is collected and released in whole seconds
// (the rest when the response ends), in the player and lip-sync formats.
class AudioBufferQueue {
public:
    AudioBufferQueue();

    // Converts one microphone buffer on the queue, then sends it through the client (on the
    // awaiting thread). Raises the send's error, or an error when the buffer cannot be converted.
    QCoro::Task<> sendMicrophoneBuffer(platform::PcmBuffer buffer, LiveAPIClient& client);

    // Appends `bytes` (if any) and releases what is due, on the queue; yields the client's audio
    // events. Raises when released bytes cannot become a buffer.
    QCoro::Task<> enqueueServerAudio(
        std::optional<QByteArray> bytes, live::EventMetadata metadata, LiveAPIClient& client);

    // Forgets pending speech and the resampler's state (a new response, a new connection).
    QCoro::Task<> reset();

    // The queue-side steps, for callers already on the queue and for tests.
    void enqueueServerAudioNow(
        const std::optional<QByteArray>& bytes, const live::EventMetadata& metadata, LiveAPIClient& client);
    // Empty when the buffer cannot be converted to the wire format.
    static QByteArray microphoneBytes(const platform::PcmBuffer& buffer, const platform::PcmFormat& wireFormat);
    void resetNow();

    // Pending state (read on the queue or when idle).
    qsizetype storedBytes() const { return audio.size(); }
    qsizetype releasedBytes() const { return audioPtr; }
    const AudioConverter& playerConverter() const { return toPlayerNodeAudioConverter; }

private:
    platform::SerialQueue m_queue;
    QByteArray audio;
    qsizetype audioPtr = 0;
    AudioConverter toPlayerNodeAudioConverter;
};

} // namespace kalvo

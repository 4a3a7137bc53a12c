/*
 * Turns microphone audio into the wire format for sending, and gathers the server's audio bytes
 * into pieces for the player and the lip sync, which leave as events through the client. The
 * coroutines hand their work to one serial queue, so the gathered bytes, the read offset and the
 * resampler's state are used by one job at a time. A response is released in whole seconds until
 * it is finished; the finish, or a reset, clears that state for the next one.
 */
#include "AudioBufferQueue.h"

#include "KalvoCompanion/audio/AudioFormats.h"
#include "LiveAPIClient.h"
#include "platform/core/Error.h"
#include "platform/core/SerialQueueAwaitable.h"

namespace kalvo {

AudioBufferQueue::AudioBufferQueue()
    : m_queue((platform::bundleIdentifier() + QStringLiteral(".LiveAPIClient.audio")).toStdString())
    , toPlayerNodeAudioConverter(playerAudioFormat())
{
}

QByteArray AudioBufferQueue::microphoneBytes(const platform::PcmBuffer& buffer, const platform::PcmFormat& wireFormat)
{
    // A block that cannot be converted sends nothing rather than its own format as wire audio.
    const auto converted = buffer.convertedOrNothing(wireFormat);
    if (!converted)
        return {};
    const auto samples = converted->int16Samples();
    // The bytes are copied, because the converted buffer is gone once this returns.
    return QByteArray(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size() * sizeof(int16_t)));
}

QCoro::Task<> AudioBufferQueue::sendMicrophoneBuffer(platform::PcmBuffer buffer, LiveAPIClient& client)
{
    // Tasks are made before they are awaited throughout: g++ 12 mishandles temporaries with
    // destructors inside a co_await expression.
    auto input = std::make_shared<const platform::PcmBuffer>(std::move(buffer));
    // The input is shared because it is needed again after the job, for the check that tells
    // failure from silence of length zero.
    auto convert = [input, wireFormat = client.audioFormat()] { return microphoneBytes(*input, wireFormat); };
    auto converting = platform::runOn(m_queue, std::move(convert));
    QByteArray bytes = co_await std::move(converting);
    // No bytes from a block that had samples means the conversion failed. An empty block is no
    // error and goes on to sendAudio as empty bytes.
    if (bytes.isEmpty() && !input->isEmpty())
        throw platform::ErrorException(platform::Error {
            QStringLiteral("AudioBufferQueue"), 1, QStringLiteral("The microphone audio cannot be converted") });
    auto sending = client.sendAudio(std::move(bytes));
    co_await std::move(sending);
}

QCoro::Task<> AudioBufferQueue::enqueueServerAudio(
    std::optional<QByteArray> bytes, live::EventMetadata metadata, LiveAPIClient& client)
{
    auto pending = std::make_shared<const std::pair<std::optional<QByteArray>, live::EventMetadata>>(
        std::move(bytes), std::move(metadata));
    // The job holds this queue and the client by reference, so both must live until it has run.
    auto enqueue = [this, pending, &client] { enqueueServerAudioNow(pending->first, pending->second, client); };
    auto enqueueing = platform::runOn(m_queue, std::move(enqueue));
    co_await std::move(enqueueing);
}

QCoro::Task<> AudioBufferQueue::reset()
{
    auto work = [this] { resetNow(); };
    auto resetting = platform::runOn(m_queue, std::move(work));
    co_await std::move(resetting);
}

void AudioBufferQueue::resetNow()
{
    audio.clear();
    audioPtr = 0;
    // The returned tail is dropped on purpose; kept in the resampler, it would be heard at the
    // start of the next response.
    toPlayerNodeAudioConverter.flush();
}

void AudioBufferQueue::enqueueServerAudioNow(
    const std::optional<QByteArray>& bytes, const live::EventMetadata& metadata, LiveAPIClient& client)
{
    if (bytes)
        audio.append(*bytes);
    const platform::PcmFormat format = client.serverAudioFormat();
    // Two bytes a sample, one channel: at 24000 Hz a second is 48000 bytes.
    const qsizetype bytesPerSecond = qsizetype(format.sampleRateHz) * 2;
    // 16-bit samples: a stray odd byte at the end of a response is half a sample and is dropped;
    // before the end it waits for the byte that completes it.
    const qsizetype available = (audio.size() - audioPtr) & ~qsizetype(1);
    const qsizetype wanted = metadata.isFinished ? available : bytesPerSecond;

    // The test for at least 1 sends a finish with nothing left to the branch below, and keeps a
    // sample rate of 0 from reaching the division.
    if (wanted >= 1 && available >= wanted) {
        // At 48000 bytes a second, 110000 available bytes release 96000, and 14000 wait for more
        // audio or the finish.
        const qsizetype count = metadata.isFinished ? available : available / bytesPerSecond * bytesPerSecond;
        auto buffer = platform::PcmBuffer::make(audio.mid(audioPtr, count), format);
        if (!buffer)
            throw platform::ErrorException({ QStringLiteral("LiveAPIClient.AudioBufferQueue"), 1,
                QStringLiteral("Received audio could not be made into a buffer") });
        // Moved only once the buffer exists, so a throw above leaves the offset alone. Released
        // bytes stay in the array until the response ends.
        audioPtr += count;
        platform::PcmBuffer player = toPlayerNodeAudioConverter.convert(*buffer).value_or(*buffer);
        // The resampler's tail belongs to this response: hand it over with the last release.
        if (metadata.isFinished && player.format() == toPlayerNodeAudioConverter.outputFormat())
            player.append(toPlayerNodeAudioConverter.flush());
        // Made from the audio as received, not from the player's version, so it is converted only
        // once.
        platform::PcmBuffer lipSync = buffer->converted(lipSyncAudioFormat());
        client.continuation.send(live::Event::responseAudioDelta(metadata, std::move(player), std::move(lipSync)));
    } else if (metadata.isFinished) {
        // Earlier pieces took all the samples, but the resampler may still hold their end; it goes
        // out with an empty lip-sync buffer.
        platform::PcmBuffer tail = toPlayerNodeAudioConverter.flush();
        if (!tail.isEmpty())
            client.continuation.send(live::Event::responseAudioDelta(
                metadata, std::move(tail), platform::PcmBuffer(lipSyncAudioFormat(), 0)));
    }

    if (metadata.isFinished) {
        audio.clear();
        audioPtr = 0;
        // Sent after the last audio event, so a receiver has the whole response before it is told
        // of the end.
        client.continuation.send(live::Event::of(live::Event::Kind::responseAudioDone));
    }
}

} // namespace kalvo

/*
 * Queues video frames and PCM audio from the caller's threads and feeds them to an Mp4MovieEncoder
 * on one separate thread. Appends check their input, turn its time into an offset from the shared
 * session start and push an Item; run() pops items in order and encodes them with the lock
 * released. startWriting() moves the status from unknown to writing, and it ends as completed,
 * failed or cancelled. A finish item travels through the same queue, so it is handled after the
 * media queued before it. Destroying or cancelling the writer joins the thread, unless the call
 * comes from that thread itself.
 */
#include "Mp4Writer.h"

#include "Mp4MovieEncoder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace platform {

namespace {

enum class ItemKind { video, audio, finish };

struct Item {
    // Finish by default, so finishWriting() can end the thread by queueing a plain Item {}.
    ItemKind kind = ItemKind::finish;
    PixelBufferRef frame;
    int64_t pts = 0; // video: in the encoder's video time scale; audio: in input samples from the session start
    AudioStreamBasicDescription format {};
    std::vector<std::vector<uint8_t>> planes; // audio: one per input buffer
    int64_t frames = 0;
};

} // namespace

struct Mp4Writer::Private {
    // The settings down to the description are fixed by create(), so they are read without the
    // lock.
    std::filesystem::path path;
    VideoSettings video;
    std::optional<AudioSettings> audio;
    std::string description;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> queue;
    // Counts queued frames plus the one being encoded: run() lowers it only after encodeVideo()
    // has returned.
    size_t pendingVideo = 0;
    int64_t pendingAudioFrames = 0;
    // Sample rate of a recent append, used to turn pendingAudioFrames into seconds.
    double pendingAudioRate = 44100;
    Layout layout = Layout::indexInFront;
    Status status = Status::unknown;
    std::string error;
    std::error_code fileError;
    bool finishing = false;
    // Ends run() before it takes another item; what is still queued is then not encoded.
    bool cancelled = false;
    MediaTime sessionStart = MediaTime::invalid();
    // The lowest value lets the first frame through, whose pts may be 0.
    int64_t lastQueuedVideoPts = INT64_MIN;
    std::function<void()> completion;
    std::thread thread;
    // Touched by the encoder thread only, once it runs.
    std::unique_ptr<Mp4MovieEncoder> encoder;

    // Keeps the first failure and leaves a completed or cancelled status alone. Takes the lock,
    // which is not recursive, so the caller must not hold it.
    void fail(const std::string& text, std::error_code file = {})
    {
        std::lock_guard guard(lock);
        if (status == Status::writing || status == Status::unknown) {
            status = Status::failed;
            error = text;
            fileError = file;
        }
    }
    // The encoder gave up: what it wrote is settled (cut back to its last whole fragment) before
    // anyone sees the failure.
    void encoderFailed()
    {
        encoder->abandon();
        fail(encoder->errorText(), encoder->fileError());
    }
    bool failed() const
    {
        std::lock_guard guard(lock);
        return status == Status::failed;
    }

    void run();
};

Mp4Writer::Mp4Writer(std::unique_ptr<Private> p)
    : d(std::move(p))
{
}

std::unique_ptr<Mp4Writer> Mp4Writer::create(const std::filesystem::path& path, const VideoSettings& video,
    const std::optional<AudioSettings>& audio, std::string description, std::string* error)
{
    // Fills in the error only when the caller passed somewhere to put it.
    auto refuse = [&](const char* text) -> std::unique_ptr<Mp4Writer> {
        if (error)
            *error = text;
        return nullptr;
    };
    // 4:2:0 video stores chroma at half the width and height, so an odd side has no whole chroma
    // plane.
    if (video.width <= 0 || video.height <= 0 || video.width % 2 || video.height % 2)
        return refuse("the video size must be positive and even");
    // Written as !(x > 0) so that a NaN frame rate is refused too.
    if (video.averageBitRate < 0 || video.maxKeyFrameInterval < 0 || !(video.expectedFrameRate > 0))
        return refuse("unusable video rate settings");
    if (!avcodec_find_encoder_by_name("libx264"))
        return refuse("no H.264 encoder");
    if (audio) {
        if (audio->sampleRateHz <= 0 || audio->channels < 1 || audio->channels > 2 || audio->bitRate <= 0)
            return refuse("unusable audio settings");
        if (!avcodec_find_encoder(AV_CODEC_ID_AAC))
            return refuse("no AAC encoder");
    }
    auto p = std::make_unique<Private>();
    p->path = path;
    p->video = video;
    p->audio = audio;
    p->description = std::move(description);
    return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(p)));
}

Mp4Writer::~Mp4Writer()
{
    bool running;
    {
        std::lock_guard guard(d->lock);
        // A writer that was never started has no thread to stop. After finishWriting() the cancel
        // flag stays off, so destruction waits until the queued media and the finish item are
        // done.
        running = d->thread.joinable();
        if (running && !d->finishing)
            d->cancelled = true;
    }
    d->wake.notify_all();
    if (running) {
        // The completion may drop the last reference to us on the encoder thread itself.
        if (d->thread.get_id() == std::this_thread::get_id())
            d->thread.detach();
        else
            d->thread.join();
    }
    // The thread has been joined, or is past its last use of the encoder: run() closes it before
    // calling the completion.
    d->encoder.reset();
}

void Mp4Writer::Private::run()
{
    for (;;) {
        Item item;
        {
            // The lock covers only taking the item, so appends are not held up while the encoder
            // works.
            std::unique_lock guard(lock);
            wake.wait(guard, [&] { return cancelled || !queue.empty(); });
            if (cancelled)
                return;
            item = std::move(queue.front());
            queue.pop_front();
        }
        // After a failure items are still popped but not encoded: their memory is released, and a
        // finish item still reaches its completion.
        const bool ok = !failed();
        switch (item.kind) {
        case ItemKind::video:
            if (ok && !encoder->encodeVideo(*item.frame, item.pts))
                encoderFailed();
            break;
        case ItemKind::audio:
            if (ok && !encoder->encodeAudio(item.format, item.planes, item.frames, item.pts))
                encoderFailed();
            break;
        case ItemKind::finish: {
            const bool finished = ok && encoder->finish();
            if (ok && !finished)
                encoderFailed();
            // Closed on failure as well, and before the completion runs, so the completion finds
            // the file closed.
            encoder->close();
            std::function<void()> done;
            {
                std::lock_guard guard(lock);
                // A cancel that arrived while finish() was running keeps its cancelled status.
                if (finished && status == Status::writing)
                    status = Status::completed;
                // Moved to a local because the completion may destroy the writer and this Private
                // with it. After done() nothing here may touch a member.
                done = std::move(completion);
            }
            if (done)
                done();
            return;
        }
        }
        std::lock_guard guard(lock);
        // Finish has already returned, so an item that is not video is audio here.
        if (item.kind == ItemKind::video)
            --pendingVideo;
        else
            pendingAudioFrames -= item.frames;
    }
}

bool Mp4Writer::startWriting()
{
    Layout layout;
    {
        // The lock is dropped again while the file and encoders open, so status() and the other
        // calls do not wait for them.
        std::lock_guard guard(d->lock);
        if (d->status != Status::unknown)
            return false;
        layout = d->layout;
    }
    d->encoder = std::make_unique<Mp4MovieEncoder>(d->path, d->video, d->audio, d->description, layout);
    if (!d->encoder->open()) {
        // A failed open leaves the status at failed, so this writer cannot be started again.
        d->fail(d->encoder->errorText(), d->encoder->fileError());
        d->encoder.reset();
        return false;
    }
    // Status and thread are set under one lock: run() cannot take its first item until both are in
    // place, and other methods see either neither or both.
    std::lock_guard guard(d->lock);
    d->status = Status::writing;
    d->thread = std::thread([p = d.get()] { p->run(); });
    return true;
}

void Mp4Writer::setLayout(Layout layout)
{
    std::lock_guard guard(d->lock);
    if (d->status == Status::unknown)
        d->layout = layout;
}

Mp4Writer::Layout Mp4Writer::layout() const
{
    std::lock_guard guard(d->lock);
    return d->layout;
}

void Mp4Writer::startSessionAtSourceTime(MediaTime time)
{
    std::lock_guard guard(d->lock);
    // The first numeric time wins, whether it comes from here or from the first append; later
    // calls change nothing.
    if (!d->sessionStart.isNumeric())
        d->sessionStart = time;
}

bool Mp4Writer::isReadyForMoreVideo() const
{
    std::lock_guard guard(d->lock);
    // Only a hint for the caller: appendPixelBuffer() checks the same conditions again under its
    // own lock.
    return d->status == Status::writing && !d->finishing && d->pendingVideo < kMaximumPendingVideoFrames;
}

bool Mp4Writer::isReadyForMoreAudio() const
{
    std::lock_guard guard(d->lock);
    return d->status == Status::writing && !d->finishing && d->audio
        && double(d->pendingAudioFrames) < kMaximumPendingAudioSeconds * d->pendingAudioRate;
}

bool Mp4Writer::appendPixelBuffer(const PixelBufferRef& frame, MediaTime presentationTime)
{
    if (!frame || (frame->pixelFormat() != PixelFormat::bgra32 && frame->pixelFormat() != PixelFormat::i420)
        || frame->width() != d->video.width || frame->height() != d->video.height || !presentationTime.isNumeric())
        return false;
    std::unique_lock guard(d->lock);
    if (d->status != Status::writing || d->finishing || d->pendingVideo >= kMaximumPendingVideoFrames)
        return false;
    // Without an explicit session start the first accepted append, video or audio, defines time 0
    // for both.
    if (!d->sessionStart.isNumeric())
        d->sessionStart = presentationTime;
    const MediaTime offset = presentationTime - d->sessionStart;
    if (offset < MediaTime::zero())
        return false;
    const int64_t pts = offset.convertScale(Mp4MovieEncoder::kVideoTimeScale).value;
    // Compared after conversion to the encoder's time scale, so two different times that land on
    // the same tick count as a repeat and the second is refused.
    if (pts <= d->lastQueuedVideoPts)
        return false;
    d->lastQueuedVideoPts = pts;
    Item item;
    item.kind = ItemKind::video;
    item.frame = frame;
    item.pts = pts;
    d->queue.push_back(std::move(item));
    ++d->pendingVideo;
    guard.unlock();
    d->wake.notify_one();
    return true;
}

bool Mp4Writer::appendAudio(const AudioStreamBasicDescription& format, const AudioBufferList& buffers, int64_t frames,
    MediaTime presentationTime)
{
    if (!d->audio || frames <= 0 || format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame == 0
        || format.mChannelsPerFrame > 2 || !(format.mSampleRate > 0) || !presentationTime.isNumeric())
        return false;
    const bool isFloat = format.mFormatFlags & kAudioFormatFlagIsFloat;
    if ((isFloat && format.mBitsPerChannel != 32) || (!isFloat && format.mBitsPerChannel != 16))
        return false;
    // Interleaved audio arrives in one buffer, non-interleaved stereo in two.
    const uint32_t expectedBuffers = isNonInterleaved(format) ? format.mChannelsPerFrame : 1;
    if (buffers.mNumberBuffers != expectedBuffers)
        return false;
    // With mBytesPerFrame 4, 1024 frames need 4096 bytes in each buffer. A larger buffer is
    // accepted, but only this much is copied.
    const size_t bytesPerBuffer = size_t(frames) * format.mBytesPerFrame;
    Item item;
    item.kind = ItemKind::audio;
    item.format = format;
    item.frames = frames;
    for (uint32_t i = 0; i < buffers.mNumberBuffers; ++i) {
        const AudioBuffer& buffer = buffers.mBuffers[i];
        if (!buffer.mData || buffer.mDataByteSize < bytesPerBuffer)
            return false;
        const auto* bytes = static_cast<const uint8_t*>(buffer.mData);
        // Copied before the lock is taken, which keeps the time under the lock short; the caller
        // may reuse its buffers on return.
        item.planes.emplace_back(bytes, bytes + bytesPerBuffer);
    }
    std::unique_lock guard(d->lock);
    if (d->status != Status::writing || d->finishing)
        return false;
    if (!d->sessionStart.isNumeric())
        d->sessionStart = presentationTime;
    const MediaTime offset = presentationTime - d->sessionStart;
    // A buffer that begins before the session start is refused whole, not trimmed.
    if (offset < MediaTime::zero())
        return false;
    d->pendingAudioRate = format.mSampleRate;
    // At 44100 Hz the limit is 88200 frames. It is tested before adding this append, so one large
    // append may take the queue past it.
    if (double(d->pendingAudioFrames) >= kMaximumPendingAudioSeconds * d->pendingAudioRate)
        return false;
    // Rounds to the nearest sample: 0.01 s at 44100 Hz gives 441.5, cut to 441.
    item.pts = int64_t(offset.seconds() * format.mSampleRate + 0.5);
    d->queue.push_back(std::move(item));
    d->pendingAudioFrames += frames;
    guard.unlock();
    d->wake.notify_one();
    return true;
}

void Mp4Writer::finishWriting(std::function<void()> completion)
{
    std::unique_lock guard(d->lock);
    // Nothing is running to finish, or the end is already under way. The completion is called
    // unlocked, since it may call methods that take the lock.
    if (!d->thread.joinable() || d->finishing || d->cancelled) {
        guard.unlock();
        if (completion)
            completion();
        return;
    }
    d->finishing = true;
    d->completion = std::move(completion);
    d->queue.push_back(Item {});
    guard.unlock();
    d->wake.notify_one();
}

void Mp4Writer::cancelWriting()
{
    {
        std::lock_guard guard(d->lock);
        d->cancelled = true;
        // A completed or failed status stays as it is, though the file is removed below in each
        // case.
        if (d->status == Status::writing || d->status == Status::unknown)
            d->status = Status::cancelled;
    }
    d->wake.notify_all();
    // Joined without the lock, which run() needs to get out of its loop. On the encoder thread
    // itself the join is skipped, as a thread cannot join itself.
    if (d->thread.joinable() && d->thread.get_id() != std::this_thread::get_id())
        d->thread.join();
    if (d->encoder)
        d->encoder->close();
    std::error_code ignored;
    // Comes after the join and close(), so nothing is writing to the file any more. The error is
    // ignored: there may be no file to remove.
    std::filesystem::remove(d->path, ignored);
}

Mp4Writer::Status Mp4Writer::status() const
{
    std::lock_guard guard(d->lock);
    return d->status;
}

std::string Mp4Writer::errorText() const
{
    std::lock_guard guard(d->lock);
    return d->error;
}

std::error_code Mp4Writer::fileError() const
{
    std::lock_guard guard(d->lock);
    return d->fileError;
}

const std::filesystem::path& Mp4Writer::path() const
{
    // Needs no lock, as the path does not change after create().
    return d->path;
}

int64_t Mp4Writer::encodedVideoFrames() const
{
    // Without an encoder, as before startWriting() or after a failed open, the count is 0.
    return d->encoder ? d->encoder->encodedVideoFrames() : 0;
}

MediaTime Mp4Writer::fileDuration(const std::filesystem::path& path)
{
    AVFormatContext* format = nullptr;
    // On failure avformat_open_input() leaves no context behind, so there is nothing to close.
    if (avformat_open_input(&format, path.string().c_str(), nullptr, nullptr) < 0)
        return MediaTime::invalid();
    MediaTime duration = MediaTime::invalid();
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->duration != AV_NOPTS_VALUE) {
        int64_t micros = format->duration;
        // A fragmented movie shows the AAC encoder's priming before time 0, where a movie with its
        // index in front cuts it: either way the movie lasts from 0 to its end.
        if (format->start_time != AV_NOPTS_VALUE && format->start_time < 0)
            micros += format->start_time;
        // In microseconds: a duration of 10023220 with a start time of -23220 gives 10000000, or
        // 10 s.
        duration = MediaTime::make(micros, AV_TIME_BASE);
    }
    avformat_close_input(&format);
    return duration;
}

} // namespace platform

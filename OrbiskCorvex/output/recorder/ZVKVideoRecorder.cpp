/*
 * Records pictures and sound into an MP4 file, using the amount of audio written as the only
 * clock. Each audio buffer moves the clock on, and pictures are stamped with its current value, so
 * the timestamps of the source play no part. Audio and video appends have a lock each, state
 * changes and teardown take both, and m_clockLock guards the times and is taken innermost. A
 * recording goes from startRecording through appends and pauses to
 * finalizeRecordingWithCompletionHandler; a writer that stops by itself leads to the terminated
 * state through the main queue.
 */
#include "ZVKVideoRecorder.h"

#include "Blendora/BDMainQueue.h"
#include "platform/engine/Mp4Writer.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#ifndef ZVK_VERSION
// Fallback for builds that define no version; the string given to the writer then ends in "v0".
#define ZVK_VERSION "0"
#endif

// Keys of the two settings dictionaries. Bit rate, key frame interval, expected frame rate and
// encoder preset are looked up in the nested dictionary under AVVideoCompressionPropertiesKey, so
// putting them at the top level has no effect.
const char AVVideoWidthKey[] = "AVVideoWidthKey";
const char AVVideoHeightKey[] = "AVVideoHeightKey";
const char AVVideoCodecKey[] = "AVVideoCodecKey";
const char AVVideoCompressionPropertiesKey[] = "AVVideoCompressionPropertiesKey";
const char AVVideoAverageBitRateKey[] = "AverageBitRate";
const char AVVideoMaxKeyFrameIntervalKey[] = "MaxKeyFrameInterval";
const char AVVideoExpectedSourceFrameRateKey[] = "ExpectedFrameRate";
const char ZVKVideoEncoderPresetKey[] = "ZVKVideoEncoderPresetKey";
const char AVFormatIDKey[] = "AVFormatIDKey";
const char AVSampleRateKey[] = "AVSampleRateKey";
const char AVNumberOfChannelsKey[] = "AVNumberOfChannelsKey";
const char AVEncoderBitRateKey[] = "AVEncoderBitRateKey";
const char AVMediaTypeAudio[] = "soun";
const char AVMediaTypeVideo[] = "vide";

using platform::MediaTime;

namespace {

// Applies to each lock separately, so starting or pausing can wait about ten seconds in all when
// both are busy.
constexpr auto kStateLockWait = std::chrono::seconds(5);

// A bounded wait for a media lock by polling try_lock: a timed lock would be invisible to the
// thread sanitizer, which then misreads every unlock.
bool tryLockFor(std::recursive_mutex& mutex, std::chrono::steady_clock::duration wait)
{
    // The steady clock keeps the deadline right when the system time is changed. The lock is tried
    // at least once, even with a wait of zero.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

const ZVKDictionary* compressionProperties(const ZVKDictionary& video)
{
    return video.value(AVVideoCompressionPropertiesKey).toDictionary();
}

} // namespace

ZVKVideoRecorder::ZVKVideoRecorder(
    std::filesystem::path videoURL, ZVKDictionary videoSettings, ZVKDictionary audioSettings)
    : m_videoURL(std::move(videoURL))
    , m_videoParameters(std::move(videoSettings))
    , m_audioParameters(std::move(audioSettings))
{
    // The sample rate doubles as the timescale of the recording clock, so one tick is one sample
    // at that rate. A missing, zero or negative rate becomes 44100, which keeps the timescale
    // valid for later conversions.
    m_audioTimescale = int32_t(m_audioParameters.value(AVSampleRateKey).toInteger().value_or(44100));
    if (m_audioTimescale <= 0)
        m_audioTimescale = 44100;
    m_videoSize = { double(m_videoParameters.value(AVVideoWidthKey).toDouble().value_or(0)),
        double(m_videoParameters.value(AVVideoHeightKey).toDouble().value_or(0)) };
}

std::shared_ptr<ZVKVideoRecorder> ZVKVideoRecorder::create(
    std::filesystem::path videoURL, ZVKDictionary videoSettings, ZVKDictionary audioSettings)
{
    return std::make_shared<ZVKVideoRecorder>(std::move(videoURL), std::move(videoSettings), std::move(audioSettings));
}

ZVKVideoRecorder::~ZVKVideoRecorder()
{
    std::shared_ptr<platform::Mp4Writer> writer;
    {
        // Both locks are taken together by scoped_lock, which avoids deadlock whatever order other
        // threads use. The writer is moved out so that finishing happens after they are released.
        std::scoped_lock locks(m_audioProcessingLock, m_videoProcessingLock);
        writer = std::move(m_fileWriter);
    }
    // A writer still running is stopped; its file is whatever it wrote.
    if (writer && writer->status() == platform::Mp4Writer::Status::writing)
        writer->finishWriting(nullptr);
}

// Setting the state it already has notifies nobody; a real change is stored between the two
// notifications, so observers see the old value before and the new one after.
void ZVKVideoRecorder::setRecorderState(std::int32_t state)
{
    if (m_state.load() == state)
        return;
    willChangeValueForKey("state");
    m_state = state;
    didChangeValueForKey("state");
}

// Builds the writer from the settings and publishes it under both media locks. If it can't be
// created, the state becomes failed and startRecording stops there. Without a compression
// dictionary, the video fields set in that block keep the writer's own defaults.
bool ZVKVideoRecorder::initAssetWriter()
{
    platform::Mp4Writer::VideoSettings video;
    video.width = int(m_videoSize.width);
    video.height = int(m_videoSize.height);
    if (const ZVKDictionary* compression = compressionProperties(m_videoParameters)) {
        video.averageBitRate = compression->value(AVVideoAverageBitRateKey).toInteger().value_or(0);
        video.maxKeyFrameInterval = int(compression->value(AVVideoMaxKeyFrameIntervalKey).toInteger().value_or(0));
        if (const std::string* preset = compression->value(ZVKVideoEncoderPresetKey).toString())
            video.preset = *preset;
        video.expectedFrameRate = compression->value(AVVideoExpectedSourceFrameRateKey).toDouble().value_or(30);
    }
    platform::Mp4Writer::AudioSettings audio;
    audio.sampleRateHz = m_audioTimescale;
    audio.channels = int(m_audioParameters.value(AVNumberOfChannelsKey).toInteger().value_or(1));
    audio.bitRate = m_audioParameters.value(AVEncoderBitRateKey).toInteger().value_or(128000);
    auto writer = platform::Mp4Writer::create(m_videoURL, video, audio, std::string("Orbisk iOS v") + ZVK_VERSION);
    if (!writer) {
        setRecorderState(StateFailed);
        return false;
    }
    // A recording cut short by a full disk keeps what it wrote up to then.
    writer->setLayout(platform::Mp4Writer::Layout::fragmented);
    std::scoped_lock locks(m_audioProcessingLock, m_videoProcessingLock);
    m_fileWriter = std::move(writer);
    return true;
}

// From the created state this builds and starts a new writer; from paused it only resumes with the
// same writer and clock. In any other state the call does nothing.
void ZVKVideoRecorder::startRecording()
{
    const std::int32_t current = m_state.load();
    if (current == StateCreated) {
        if (!initAssetWriter())
            return;
        {
            std::lock_guard clock(m_clockLock);
            // An invalid last frame time marks that no picture has been written yet, which lets
            // the first one through canAppendPixelBuffer at time zero.
            m_audioBasedRecordingDuration = MediaTime::make(0, m_audioTimescale);
            m_lastVideoFrameTime = MediaTime::invalid();
        }
        m_recordedFramesCount = 0;
        if (!m_fileWriter->startWriting()) {
            setRecorderState(StateFailed);
            return;
        }
        m_fileWriter->startSessionAtSourceTime(MediaTime::zero());
    } else if (current != StatePaused) {
        return;
    }
    // With both locks held no append is halfway through when the state changes. The wait is
    // bounded so that a stuck append can't block the caller for good, and only a lock that was
    // really taken is released.
    const bool audio = tryLockFor(m_audioProcessingLock, kStateLockWait);
    const bool video = tryLockFor(m_videoProcessingLock, kStateLockWait);
    setRecorderState(StateRecording);
    if (video)
        m_videoProcessingLock.unlock();
    if (audio)
        m_audioProcessingLock.unlock();
}

// The clock moves only when audio is written, so the time spent paused leaves no gap in the file:
// the next buffer continues where the last one ended.
void ZVKVideoRecorder::pauseRecording()
{
    if (m_state.load() != StateRecording)
        return;
    const bool audio = tryLockFor(m_audioProcessingLock, kStateLockWait);
    const bool video = tryLockFor(m_videoProcessingLock, kStateLockWait);
    setRecorderState(StatePaused);
    if (video)
        m_videoProcessingLock.unlock();
    if (audio)
        m_audioProcessingLock.unlock();
}

// Requires the audio clock to be at least 0.01 s past the last picture, so two pictures never
// share a time. At 44100 Hz a buffer of 1024 samples adds about 0.023 s and allows a new picture;
// one of 256 adds about 0.006 s, so two are needed. Without audio only the first picture gets in.
bool ZVKVideoRecorder::canAppendPixelBuffer() const
{
    std::lock_guard clock(m_clockLock);
    if (!m_lastVideoFrameTime.isValid())
        return true;
    return (m_audioBasedRecordingDuration - m_lastVideoFrameTime).seconds() >= 0.01;
}

// Posted rather than called directly because the appends ask for it while holding a media lock and
// using the writer that termination clears. The weak handle lets the recorder go away before the
// task runs.
void ZVKVideoRecorder::requestAbnormalTermination()
{
    std::weak_ptr<ZVKVideoRecorder> weakSelf = weak_from_this();
    BDMainQueue()->post([weakSelf] {
        if (auto self = weakSelf.lock())
            self->invokeAbnormalTerminationDelegateMethod();
    });
}

// Call with m_videoProcessingLock held. A picture is dropped quietly when it is null, too early or
// the encoder is busy; only a writer that is no longer writing asks for termination.
void ZVKVideoRecorder::appendVideoLocked(platform::PixelBuffer* frame)
{
    if (!m_fileWriter || m_fileWriter->status() != platform::Mp4Writer::Status::writing) {
        requestAbnormalTermination();
        return;
    }
    if (!frame || !canAppendPixelBuffer() || !m_fileWriter->isReadyForMoreVideo())
        return;
    const MediaTime at = durationForMedia(AVMediaTypeVideo);
    if (!m_fileWriter->appendPixelBuffer(platform::PixelBufferRef::retain(frame), at)) {
        if (m_fileWriter->status() != platform::Mp4Writer::Status::writing)
            requestAbnormalTermination();
        return;
    }
    // Kept so that finalizing can write the same picture once more at the end of the audio.
    m_lastSavedPixelBuffer = platform::PixelBufferRef::retain(frame);
    MediaTime clock;
    {
        std::lock_guard guard(m_clockLock);
        clock = m_audioBasedRecordingDuration;
    }
    // Must run before m_lastVideoFrameTime is overwritten, since the rate comes from the gap
    // between the two. The first picture has no predecessor and adds no rate.
    if (m_recordedFramesCount.load() > 0)
        updateFPSHistory(clock);
    ++m_recordedFramesCount;
    std::lock_guard guard(m_clockLock);
    m_lastVideoFrameTime = clock;
}

void ZVKVideoRecorder::appendPixelBuffer(platform::PixelBuffer* frame)
{
    std::lock_guard lock(m_videoProcessingLock);
    // Checked under the lock, so a frame that waited for it while the recorder was pausing or
    // finishing sees the new state and is dropped.
    if (m_state.load() != StateRecording || m_preparingForStopping.load())
        return;
    appendVideoLocked(frame);
}

// Audio is dropped until the first picture is written, so the clock stays at zero until then and
// the file begins with a picture.
void ZVKVideoRecorder::appendAudioBuffer(platform::SampleBuffer* buffer)
{
    std::lock_guard lock(m_audioProcessingLock);
    if (!buffer || m_state.load() != StateRecording || m_preparingForStopping.load()
        || m_recordedFramesCount.load() == 0)
        return;
    if (!m_fileWriter || m_fileWriter->status() != platform::Mp4Writer::Status::writing) {
        requestAbnormalTermination();
        return;
    }
    // No waiting for the encoder: the caller is the mixer's real-time thread.
    if (!m_fileWriter->isReadyForMoreAudio() || !buffer->audioFormat() || buffer->numSamples() <= 0)
        return;
    const MediaTime duration = buffer->duration();
    if (!duration.isNumeric())
        return;
    const MediaTime perSample
        = duration.multiplyByRatio(1, int32_t(std::min<int64_t>(buffer->numSamples(), INT32_MAX)));
    // Integer division drops the fraction: 1.9 s per sample gives 1 and passes, 2 s gives 2 and is
    // refused, as is a negative duration.
    const int64_t wholeSeconds = perSample.value / perSample.timescale;
    if (wholeSeconds > 1 || perSample.value < 0)
        return;

    const auto& format = *buffer->audioFormat();
    // Planar audio with several channels is read as one plane per channel, lying one after
    // another. For 1024 stereo samples of 4 bytes that makes 2 planes of 4096 bytes, the second at
    // offset 4096. Interleaved stereo has 8 bytes per frame and makes a single plane of 8192.
    const bool planar = platform::isNonInterleaved(format) && format.mChannelsPerFrame > 1;
    const uint32_t planes = planar ? format.mChannelsPerFrame : 1;
    const size_t planeBytes = size_t(buffer->numSamples()) * format.mBytesPerFrame;
    // Sized for all planes at the first gather, so a later resize to the same size doesn't move
    // the bytes that earlier entries of the list point to.
    std::vector<uint8_t> storage;
    auto* list = platform::allocateAudioBufferList(planes);
    if (!list)
        return;
    // Frees the list on every way out; the sample bytes belong to the buffer or to storage, which
    // must both outlive the append.
    std::unique_ptr<platform::AudioBufferList, decltype(&std::free)> owned(list, &std::free);
    for (uint32_t i = 0; i < planes; ++i) {
        size_t contiguous = 0;
        const uint8_t* pointer = nullptr;
        if (!buffer->dataPointer(i * planeBytes, &contiguous, nullptr, &pointer))
            return;
        if (contiguous < planeBytes) {
            // A plane split across blocks: gather it.
            storage.resize(planeBytes * planes);
            if (!buffer->copyDataBytes(i * planeBytes, planeBytes, storage.data() + i * planeBytes))
                return;
            pointer = storage.data() + i * planeBytes;
        }
        list->mBuffers[i]
            = { planar ? 1 : format.mChannelsPerFrame, uint32_t(planeBytes), const_cast<uint8_t*>(pointer) };
    }
    MediaTime clock;
    {
        std::lock_guard guard(m_clockLock);
        clock = m_audioBasedRecordingDuration;
    }
    // Stamped with the clock instead of its own time, so a buffer dropped earlier leaves no hole
    // in the track.
    auto restamped = buffer->copyWithPresentationTimeStamp(clock);
    if (!m_fileWriter->appendAudio(format, *list, restamped->numSamples(), restamped->presentationTimeStamp())) {
        if (m_fileWriter->status() != platform::Mp4Writer::Status::writing)
            requestAbnormalTermination();
        return;
    }
    // The clock moves only after a successful append. The notifications are sent outside
    // m_clockLock because duration() takes it, so an observer may read the new value straight
    // away.
    willChangeValueForKey("duration");
    {
        std::lock_guard guard(m_clockLock);
        m_audioBasedRecordingDuration = m_audioBasedRecordingDuration + duration.convertScale(m_audioTimescale);
    }
    didChangeValueForKey("duration");
}

// Stores one over the gap since the previous picture in a ring of ten: a gap of 0.04 s gives 25. A
// gap that isn't positive is stored as 0 instead of dividing by it.
void ZVKVideoRecorder::updateFPSHistory(MediaTime clock)
{
    MediaTime last;
    {
        std::lock_guard guard(m_clockLock);
        last = m_lastVideoFrameTime;
    }
    const double seconds = (clock - last).seconds();
    m_framerateHistory[size_t(m_framerateHistoryIndex)] = seconds > 0 ? float(1.0 / seconds) : 0;
    m_framerateHistoryIndex = (m_framerateHistoryIndex + 1) % 10;
}

// Gives the same clock for both media, converted to the video timescale for pictures. Any other
// media type gets an invalid time.
MediaTime ZVKVideoRecorder::durationForMedia(const std::string& mediaType) const
{
    const MediaTime clock = duration();
    if (mediaType == AVMediaTypeAudio)
        return clock;
    if (mediaType == AVMediaTypeVideo)
        return clock.convertScale(m_videoTimescale);
    return MediaTime::invalid();
}

MediaTime ZVKVideoRecorder::duration() const
{
    std::lock_guard guard(m_clockLock);
    return m_audioBasedRecordingDuration;
}

float ZVKVideoRecorder::actualFramerate() const
{
    std::lock_guard lock(m_videoProcessingLock);
    float sum = 0;
    for (float rate : m_framerateHistory)
        sum += rate;
    // Divides by all ten slots, however few pictures have been written.
    return sum / 10;
}

// Gives the configured rate, not a measured one, and 0 while there is no writer or no rate was
// set.
std::int32_t ZVKVideoRecorder::bitrate() const
{
    {
        std::lock_guard lock(m_videoProcessingLock);
        if (!m_fileWriter)
            return 0;
    }
    if (const ZVKDictionary* compression = compressionProperties(m_videoParameters))
        return int32_t(compression->value(AVVideoAverageBitRateKey).toInteger().value_or(0));
    return 0;
}

// Acts only while recording or paused and not already stopping; otherwise it returns without
// calling the handler. On success the handler runs on the main queue after the state is finished.
void ZVKVideoRecorder::finalizeRecordingWithCompletionHandler(std::function<void()> handler)
{
    const std::int32_t current = m_state.load();
    if ((current != StateRecording && current != StatePaused) || m_preparingForStopping.load())
        return;
    std::shared_ptr<platform::Mp4Writer> writer;
    {
        std::scoped_lock locks(m_audioProcessingLock, m_videoProcessingLock);
        if (m_fileWriter && m_fileWriter->status() == platform::Mp4Writer::Status::writing) {
            // The last picture is held up to the end of the audio.
            if (m_state.load() == StateRecording && canAppendPixelBuffer() && m_lastSavedPixelBuffer) {
                // A second reference is needed because appendVideoLocked replaces
                // m_lastSavedPixelBuffer while it still uses the frame. Calling it here, with the
                // flag below not yet set, puts the picture in before appends are shut off.
                auto last = m_lastSavedPixelBuffer;
                appendVideoLocked(last.get());
            }
        }
        m_preparingForStopping = true;
        writer = m_fileWriter;
    }
    std::weak_ptr<ZVKVideoRecorder> weakSelf = weak_from_this();
    auto finished = [weakSelf, handler, path = m_videoURL, timescale = m_audioTimescale] {
        // The length is read from the finished file and then replaces the audio clock, so
        // duration() reports what was really written, or zero if it can't be read. If the recorder
        // is gone by the time the posted task runs, the handler is not called.
        const MediaTime fileDuration = platform::Mp4Writer::fileDuration(path);
        BDMainQueue()->post([weakSelf, handler, fileDuration, timescale] {
            auto self = weakSelf.lock();
            if (!self)
                return;
            {
                std::lock_guard guard(self->m_clockLock);
                self->m_audioBasedRecordingDuration
                    = fileDuration.isNumeric() ? fileDuration.convertScale(timescale) : MediaTime::make(0, timescale);
            }
            self->clearWriters();
            self->setRecorderState(StateFinished);
            if (handler)
                handler();
        });
    };
    if (writer)
        writer->finishWriting(finished);
    else
        finished();
}

void ZVKVideoRecorder::invokeAbnormalTerminationDelegateMethod()
{
    // Several failing appends may each post a request; the exchange lets the first one through and
    // the others return. The state is tested first, so a request that comes too late leaves the
    // flag alone.
    if (m_state.load() != StateRecording || m_preparingForStopping.exchange(true))
        return;
    std::shared_ptr<platform::Mp4Writer> writer;
    {
        std::scoped_lock locks(m_audioProcessingLock, m_videoProcessingLock);
        writer = m_fileWriter;
    }
    if (writer && writer->status() == platform::Mp4Writer::Status::writing) {
        std::weak_ptr<ZVKVideoRecorder> weakSelf = weak_from_this();
        // The writer may still be running here, so it is finished first and cleared afterwards on
        // the main queue.
        writer->finishWriting([weakSelf] {
            BDMainQueue()->post([weakSelf] {
                if (auto self = weakSelf.lock()) {
                    self->clearWriters();
                    self->setRecorderState(StateTerminated);
                }
            });
        });
        return;
    }
    clearWriters();
    setRecorderState(StateTerminated);
}

void ZVKVideoRecorder::clearWriters()
{
    std::scoped_lock locks(m_audioProcessingLock, m_videoProcessingLock);
    // The error has to be copied before the reset, since the writer that holds it may be destroyed
    // there; writerFailure() can then report it after the recording has ended.
    if (m_fileWriter && m_fileWriter->status() == platform::Mp4Writer::Status::failed) {
        std::lock_guard guard(m_clockLock);
        m_writerFailure = m_fileWriter->fileError();
    }
    m_fileWriter.reset();
    m_lastSavedPixelBuffer = nullptr;
}

std::optional<std::error_code> ZVKVideoRecorder::writerFailure() const
{
    std::lock_guard guard(m_clockLock);
    return m_writerFailure;
}

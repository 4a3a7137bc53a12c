/*
 * Turns start, pause, complete and reset requests into work on one recorder at a time. A request
 * first sets the destination state; the main queue or the recorder's finalize handler later sets
 * the state reached and answers the completion. Frames and sound get to the recorder only while
 * both states are Started, and stream commands are stamped with its time. A stop finalizes the
 * recorder, then the finished file becomes a clip for the callback and its length joins the
 * running total. The recorder, the time-left reading, the resource lists and the folder path each
 * have their own lock.
 */
#include "ZVKLocalOutput.h"

#include "OrbiskCorvex/output/optimizer/_ZVKActionsStreamOptimizer.h"
#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"
#include "platform/engine/Mp4Writer.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <sys/statvfs.h>

const char ZVKLocalOutputErrorDomain[] = "ZVKLocalOutputErrorDomain";

namespace {

const std::map<std::int64_t, std::string>& localErrorDescriptions()
{
    static const std::map<std::int64_t, std::string> descriptions {
        { 0, "" },
        { 100, "Video Recorder Not Found" },
        { 101, "Recording Failed" },
        { 102, "Clip Creation Failed" },
        { 103, "Invalid Recorder State" },
    };
    return descriptions;
}

// f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
// bytes give 4,096,000. A failed call gives nothing, which checkRecordingTimeLeftInSeconds turns
// into 0 seconds left.
std::optional<std::uint64_t> statvfsFreeSpace(const std::filesystem::path& folder)
{
    struct statvfs info { };
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

// Gives 0 when the compression dictionary or its bitrate is absent; create() refuses such
// settings, and the time-left estimate stops before dividing by it.
std::int64_t videoBitRate(const ZVKDictionary& videoSettings)
{
    if (const ZVKDictionary* compression = videoSettings.value(AVVideoCompressionPropertiesKey).toDictionary())
        return compression->value(AVVideoAverageBitRateKey).toInteger().value_or(0);
    return 0;
}

// One flag for the whole process: the first output to be prepared does the warm-up, later ones
// skip it.
std::atomic<bool> warmedUp { false };

// Why a recorder's writer gave up, as the output's emergency error: "Low Disk Space" when the file
// found no room (a full disk or quota, a file-size limit), "Encoder Fails" otherwise; the
// system's own reason, when there is one, underneath.
ZVKErrorRef writerFailureError(const std::optional<std::error_code>& failure)
{
    // A default error_code has value 0 and tests false, so a missing reason and an empty one both
    // end in the plain error without an underlying cause.
    const std::error_code reason = failure.value_or(std::error_code());
    // std::errc has no name for a quota overrun, so EDQUOT is compared by number, and only within
    // the generic category where that number has its errno meaning.
    const bool noRoom = reason == std::errc::no_space_on_device || reason == std::errc::file_too_large
        || (reason.category() == std::generic_category() && reason.value() == EDQUOT);
    const auto plain = ZVKOutput::errorWithCode(noRoom ? 5 : 6);
    if (!reason)
        return plain;
    return std::make_shared<const ZVKError>(plain->domain(), plain->code(), plain->localizedDescription(),
        ZVKDictionary {}, std::make_shared<const ZVKError>("NSPOSIXErrorDomain", reason.value(), reason.message()));
}

} // namespace

std::shared_ptr<ZVKLocalOutput> ZVKLocalOutput::create(std::string name, ZVKDictionary videoSettings,
    ZVKDictionary audioSettings, std::int64_t actionsStreamVersion, ClipRecordedBlock clipRecordedBlock,
    ResetBlock resetBlock, std::shared_ptr<platform::TickClock> clock, FreeSpaceProvider freeSpace)
{
    const auto width = videoSettings.value(AVVideoWidthKey).toDouble().value_or(0);
    const auto height = videoSettings.value(AVVideoHeightKey).toDouble().value_or(0);
    // Absent sizes were read as 0 and fail here; writing the test as !(width > 0) refuses NaN as
    // well.
    if (name.empty() || !clipRecordedBlock || !resetBlock || !(width > 0) || !(height > 0)
        || videoBitRate(videoSettings) <= 0)
        return nullptr;
    // The defaults are filled in here because the constructor already calls both the clock and the
    // free-space reader.
    return std::make_shared<ZVKLocalOutput>(std::move(name), std::move(videoSettings), std::move(audioSettings),
        actionsStreamVersion, std::move(clipRecordedBlock), std::move(resetBlock),
        clock ? std::move(clock) : platform::TickClock::system(), freeSpace ? std::move(freeSpace) : statvfsFreeSpace);
}

ZVKLocalOutput::ZVKLocalOutput(std::string name, ZVKDictionary videoSettings, ZVKDictionary audioSettings,
    std::int64_t actionsStreamVersion, ClipRecordedBlock clipRecordedBlock, ResetBlock resetBlock,
    std::shared_ptr<platform::TickClock> clock, FreeSpaceProvider freeSpace)
    : ZVKOutput(std::move(name))
    , m_clipRecordedBlock(std::move(clipRecordedBlock))
    , m_resetBlock(std::move(resetBlock))
    , m_videoSettings(std::move(videoSettings))
    , m_audioSettings(std::move(audioSettings))
    , m_clock(std::move(clock))
    , m_freeSpace(std::move(freeSpace))
{
    // The size comes from the member: the parameter of nearly the same name was moved from in the
    // initializer list.
    const platform::Size size { m_videoSettings.value(AVVideoWidthKey).toDouble().value_or(0),
        m_videoSettings.value(AVVideoHeightKey).toDouble().value_or(0) };
    setVideoSize(size);
    // Takes a first reading right away, which also creates the working folder. The time stored
    // next to it makes checkRecordingTime wait a full second before it reads again.
    m_recordingTimeLeftInSeconds = checkRecordingTimeLeftInSeconds();
    m_lastCheckRecordingTimeDate = m_clock->now();
    // State and destination start out equal, since a difference between them means a transition is
    // under way and blocks everything but reset and discard.
    ZVKOutput::setState(ZVKOutputStateIdle);
    setDestinationState(ZVKOutputStateIdle);
    m_actionsStreamComposer = std::make_shared<ZVKOutputRealtimeActionsStreamComposer>(size, int(actionsStreamVersion));
}

ZVKLocalOutput::~ZVKLocalOutput()
{
    // The recorder is detached and told to finalize before its folder goes. A segment still
    // running at this point yields no clip.
    clearActiveRecorder();
    std::error_code ignored;
    if (!m_workingDirectoryPath.empty())
        std::filesystem::remove_all(m_workingDirectoryPath, ignored);
}

ZVKErrorRef ZVKLocalOutput::errorWithLocalOutputCode(std::int64_t code)
{
    return ZVKOutput::errorWithCode(ZVKLocalOutputErrorDomain, code, localErrorDescriptions());
}

void ZVKLocalOutput::setState(ZVKOutputState state)
{
    // Failure moves the destination too. Otherwise the output would count as still in transition
    // and answer requests with "busy" instead of judging them by the Failed state.
    if (state == ZVKOutputStateFailed)
        setDestinationState(ZVKOutputStateFailed);
    ZVKOutput::setState(state);
}

std::shared_ptr<ZVKVideoRecorder> ZVKLocalOutput::activeRecorder() const
{
    // Hands out a shared reference, so a caller on a frame thread can finish with the recorder
    // even if clearActiveRecorder drops it meanwhile.
    std::lock_guard guard(m_recorderLock);
    return m_activeRecorder;
}

platform::MediaTime ZVKLocalOutput::currentSegmentDurationForMediaType(const std::string& mediaType) const
{
    if (auto recorder = activeRecorder())
        return recorder->durationForMedia(mediaType);
    return platform::MediaTime::invalid();
}

platform::MediaTime ZVKLocalOutput::currentSegmentDuration() const
{
    // The running segment is measured by its sound, whereas a finished clip is added to the total
    // by its video length.
    return currentSegmentDurationForMediaType(AVMediaTypeAudio);
}

float ZVKLocalOutput::duration() const
{
    // Finished clips plus the running segment: 12.5 s of clips and 3 s in progress give 15.5. An
    // invalid segment time adds nothing.
    float total = m_compositionDurationWithoutCurrentClip.load();
    if (activeRecorder()) {
        const auto segment = currentSegmentDuration();
        if (segment.isNumeric())
            total += float(segment.seconds());
    }
    return total;
}

std::int32_t ZVKLocalOutput::bitrate() const
{
    auto recorder = activeRecorder();
    return recorder ? recorder->bitrate() : 0;
}

std::optional<std::int64_t> ZVKLocalOutput::recordingTimeLeftInSeconds() const
{
    std::lock_guard guard(m_checkLock);
    return m_recordingTimeLeftInSeconds;
}

std::filesystem::path ZVKLocalOutput::workingDirectoryPath() const
{
    // The random folder name is chosen on the first call and then kept, but the folder itself is
    // created again on each call if it has disappeared. Errors are dropped here;
    // uniqueVideoFilePath checks that the folder exists.
    std::lock_guard guard(m_folderLock);
    if (m_workingDirectoryPath.empty())
        m_workingDirectoryPath = std::filesystem::temp_directory_path() / ZVKRandomMD5String();
    std::error_code ignored;
    std::filesystem::create_directories(m_workingDirectoryPath, ignored);
    return m_workingDirectoryPath;
}

void ZVKLocalOutput::clearWorkingDirectory()
{
    // Uses the field directly because workingDirectoryPath() takes this same non-recursive mutex
    // and would deadlock. Only the contents are removed, the folder stays. If it cannot be opened,
    // the error argument makes the loop run zero times.
    std::lock_guard guard(m_folderLock);
    if (m_workingDirectoryPath.empty())
        return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_workingDirectoryPath, error)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::optional<std::filesystem::path> ZVKLocalOutput::uniqueVideoFilePath()
{
    const auto folder = workingDirectoryPath();
    if (!std::filesystem::is_directory(folder))
        return std::nullopt;
    return folder / (ZVKRandomMD5String() + ".mp4");
}

void ZVKLocalOutput::fail(std::int64_t localCode, const ZVKOutputCompletion& completion)
{
    // Code 1 belongs to the general output domain, other codes to the local one. The error is
    // stored before the state changes, so an observer of Failed can already read the reason.
    setError(localCode == 1 ? ZVKOutput::errorWithCode(1) : errorWithLocalOutputCode(localCode));
    setState(ZVKOutputStateFailed);
    callCompletion(completion, error());
}

// Starts a throwaway recorder and finalizes it without a single frame. It never becomes the active
// recorder, so no clip is made of it, and the folder is emptied afterwards.
void ZVKLocalOutput::initializeInternalStructuresForImmediateRecordingStart()
{
    if (const auto path = uniqueVideoFilePath()) {
        auto recorder = ZVKVideoRecorder::create(*path, m_videoSettings, m_audioSettings);
        recorder->startRecording();
        recorder->finalizeRecordingWithCompletionHandler(nullptr);
    }
    clearWorkingDirectory();
}

void ZVKLocalOutput::prepareRecordingWithCompletion(ZVKOutputCompletion completion)
{
    setDestinationState(ZVKOutputStatePaused);
    std::weak_ptr<ZVKOutput> weakSelf = weak_from_this();
    mainQueue()->post([weakSelf, completion] {
        auto self = std::static_pointer_cast<ZVKLocalOutput>(weakSelf.lock());
        // The pointer is tested first, so an output that has already gone does not use up the
        // process's one warm-up.
        if (self && !warmedUp.exchange(true))
            self->initializeInternalStructuresForImmediateRecordingStart();
        if (self)
            self->setState(ZVKOutputStatePaused);
        callCompletion(completion, nullptr);
    });
}

void ZVKLocalOutput::startRecordingWithCompletion(ZVKOutputCompletion completion)
{
    setDestinationState(ZVKOutputStateStarted);
    // A repeated start is answered without touching the running recorder, so the current segment
    // goes on.
    if (state() == ZVKOutputStateStarted) {
        callCompletion(completion, nullptr);
        return;
    }
    std::weak_ptr<ZVKOutput> weakSelf = weak_from_this();
    mainQueue()->post([weakSelf, completion] {
        auto self = std::static_pointer_cast<ZVKLocalOutput>(weakSelf.lock());
        if (!self) {
            callCompletion(completion, ZVKOutput::errorWithCode(1));
            return;
        }
        // Leftovers of earlier segments are deleted before the new file gets its name; in the
        // other order the sweep could take the new file with it.
        self->clearWorkingDirectory();
        const auto path = self->uniqueVideoFilePath();
        auto recorder = path ? ZVKVideoRecorder::create(*path, self->m_videoSettings, self->m_audioSettings) : nullptr;
        if (!recorder) {
            self->fail(1, completion);
            return;
        }
        // A recorder left over from an earlier segment is detached and finalized without making a
        // clip. Its observation ends as well, so it cannot report into the new segment.
        self->clearActiveRecorder();
        {
            // Publishing the recorder does not let frames in yet: the append methods wait until
            // the state becomes Started at the end of this block.
            std::lock_guard guard(self->m_recorderLock);
            self->m_activeRecorder = recorder;
        }
        recorder->startRecording();
        if (recorder->state() != ZVKVideoRecorder::StateRecording) {
            self->fail(101, completion);
            return;
        }
        // Weak on both sides: the output owns the recorder and the recorder keeps this observer,
        // so strong captures would form a cycle that is never freed.
        std::weak_ptr<ZVKLocalOutput> weakOutput = self;
        std::weak_ptr<ZVKVideoRecorder> weakRecorder = recorder;
        auto token = recorder->addObserver("state", {}, [weakOutput, weakRecorder](const platform::KeyValueChange&) {
            auto output = weakOutput.lock();
            auto changed = weakRecorder.lock();
            if (!output || !changed)
                return;
            output->checkRecordingTime();
            if (changed->state() == ZVKVideoRecorder::StateTerminated) {
                // What the writer completed is a clip; then everything pauses at once, and the
                // output keeps the reason until its next start.
                output->mainQueue()->post([weakOutput, weakRecorder] {
                    auto output = weakOutput.lock();
                    auto recorder = weakRecorder.lock();
                    // By the time this runs, a stop or a new start may have replaced the recorder.
                    // Then the segment has been dealt with and must not be turned into a clip
                    // again.
                    if (!output || !recorder || output->activeRecorder() != recorder)
                        return;
                    const auto error = writerFailureError(recorder->writerFailure());
                    // With the recorder gone, the pause that follows would fail as an invalid
                    // state; this flag lets internalStopRecordingWithSuccessState accept it. The
                    // state stays Started here until the delegate or another caller asks for that
                    // pause.
                    output->m_segmentEndedOnItsOwn = true;
                    output->setError(error);
                    output->createClipWithFinalizedActiveRecorder();
                    if (auto delegate = output->outputDelegate())
                        delegate->outputRequestEmergencyPausing(output.get(), error);
                });
            }
        });
        {
            std::lock_guard guard(self->m_recorderLock);
            self->m_recorderStateObservation = std::move(token);
        }
        // The old error and flag are cleared before Started is published, so observers of the new
        // state do not see the reason of an earlier segment.
        self->setError(nullptr);
        self->m_segmentEndedOnItsOwn = false;
        self->setState(ZVKOutputStateStarted);
        callCompletion(completion, nullptr);
    });
}

void ZVKLocalOutput::pauseWithCompletion(ZVKOutputCompletion completion)
{
    setDestinationState(ZVKOutputStatePaused);
    if (state() == ZVKOutputStatePaused) {
        callCompletion(completion, nullptr);
        return;
    }
    internalStopRecordingWithSuccessState(ZVKOutputStatePaused, std::move(completion));
}

void ZVKLocalOutput::completeWithCompletion(ZVKOutputCompletion completion)
{
    setDestinationState(ZVKOutputStateCompleted);
    if (state() == ZVKOutputStateCompleted) {
        callCompletion(completion, nullptr);
        return;
    }
    // Paused means the last segment is already a clip, so there is no recorder to finalize and
    // only the state has to move.
    if (state() == ZVKOutputStatePaused) {
        performImmediateTransition(ZVKOutputActionTypeComplete, std::move(completion), true);
        return;
    }
    internalStopRecordingWithSuccessState(ZVKOutputStateCompleted, std::move(completion));
}

void ZVKLocalOutput::exportWithCompletion(ZVKOutputCompletion completion)
{
    // No file work is involved: the state moves to Exported on the main queue and the completion
    // reports success.
    performImmediateTransition(ZVKOutputActionTypeExport, std::move(completion), true);
}

void ZVKLocalOutput::resetWithCompletion(ZVKOutputCompletion completion)
{
    resetWithOutputActionType(ZVKOutputActionTypeReset, std::move(completion));
}

void ZVKLocalOutput::discardWithCompletion(ZVKOutputCompletion completion)
{
    resetWithOutputActionType(ZVKOutputActionTypeDiscard, std::move(completion));
}

void ZVKLocalOutput::resetWithOutputActionType(ZVKOutputActionType action, ZVKOutputCompletion completion)
{
    setDestinationState(action == ZVKOutputActionTypeDiscard ? ZVKOutputStateDiscarded : ZVKOutputStateIdle);
    std::weak_ptr<ZVKOutput> weakSelf = weak_from_this();
    mainQueue()->post([weakSelf, completion] {
        auto self = std::static_pointer_cast<ZVKLocalOutput>(weakSelf.lock());
        if (!self)
            return;
        // The running segment is dropped, not turned into a clip: the recorder is finalized
        // without a handler. The total and the actions stream then start from nothing.
        self->clearActiveRecorder();
        self->m_compositionDurationWithoutCurrentClip = 0;
        self->m_actionsStreamComposer->reset();
        // Reads the destination now instead of when the request was made, so if another request
        // came in between, its target is taken.
        self->setState(self->destinationState());
        callCompletion(completion, nullptr);
        if (self->m_resetBlock)
            self->m_resetBlock();
    });
}

void ZVKLocalOutput::internalStopRecordingWithSuccessState(ZVKOutputState successState, ZVKOutputCompletion completion)
{
    auto recorder = activeRecorder();
    if (!recorder) {
        // The recorder ended on its own and its clip was handed over already: the stop succeeds,
        // and the output's error still says why the recording ended.
        if (state() == ZVKOutputStateStarted && m_segmentEndedOnItsOwn) {
            std::weak_ptr<ZVKOutput> weakSelf = weak_from_this();
            mainQueue()->post([weakSelf, successState, completion] {
                if (auto self = weakSelf.lock())
                    self->setState(successState);
                callCompletion(completion, nullptr);
            });
            return;
        }
        fail(103, completion);
        return;
    }
    // Only a recorder that is Recording or Paused can still be finalized by this call; in other
    // states the stop fails with code 103.
    const auto recorderState = recorder->state();
    if (recorderState != ZVKVideoRecorder::StateRecording && recorderState != ZVKVideoRecorder::StatePaused) {
        fail(103, completion);
        return;
    }
    std::weak_ptr<ZVKOutput> weakSelf = weak_from_this();
    recorder->finalizeRecordingWithCompletionHandler([weakSelf, successState, completion] {
        auto self = std::static_pointer_cast<ZVKLocalOutput>(weakSelf.lock());
        if (!self)
            return;
        // The clip callback runs inside this call, so the clip has been handed over before
        // observers see the success state. A segment without usable video also counts as success;
        // code 102 means the recorder was gone or in neither end state.
        if (self->createClipWithFinalizedActiveRecorder()) {
            self->setError(nullptr);
            self->setState(successState);
        } else {
            self->setError(errorWithLocalOutputCode(102));
            self->setState(ZVKOutputStateFailed);
        }
        callCompletion(completion, self->error());
    });
}

// Both members are moved out under the lock but used after it is released, because observers and
// the recorder may call back into activeRecorder(), which takes the same lock. The token is
// invalidated first, so the state changes of this finalization no longer reach the observer. With
// no recorder it does nothing.
void ZVKLocalOutput::clearActiveRecorder()
{
    std::shared_ptr<ZVKVideoRecorder> recorder;
    platform::ObservationToken token;
    {
        std::lock_guard guard(m_recorderLock);
        recorder = std::move(m_activeRecorder);
        token = std::move(m_recorderStateObservation);
    }
    token.invalidate();
    if (recorder)
        recorder->finalizeRecordingWithCompletionHandler(nullptr);
}

// Returns true when the segment was settled, even if there was nothing to hand over, and false
// when there is no recorder or it is neither Finished nor Terminated. In each settled case the
// active recorder is cleared, so a second call for the same segment returns false.
bool ZVKLocalOutput::createClipWithFinalizedActiveRecorder()
{
    auto recorder = activeRecorder();
    if (!recorder)
        return false;
    const bool finished = recorder->state() == ZVKVideoRecorder::StateFinished;
    const bool terminated = recorder->state() == ZVKVideoRecorder::StateTerminated;
    if (!finished && !terminated)
        return false;
    const auto path = recorder->videoURL();
    if (recorder->recordedFramesCount() == 0) {
        clearActiveRecorder();
        return true;
    }
    // A writer that failed leaves what it completed; a file without a readable duration has nothing.
    platform::MediaTime videoDuration = recorder->durationForMedia(AVMediaTypeVideo);
    if (terminated)
        videoDuration = platform::Mp4Writer::fileDuration(path);
    clearActiveRecorder();
    // An invalid, zero or NaN length means no playable clip: the file is deleted and neither the
    // callback nor the total hears of it.
    if (!videoDuration.isNumeric() || !(videoDuration.seconds() > 0)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return true;
    }
    const float clipDuration = float(videoDuration.seconds());
    m_compositionDurationWithoutCurrentClip = m_compositionDurationWithoutCurrentClip.load() + clipDuration;
    // The optimizer works on a copy limited to 0 through the clip's length, so the composer's own
    // stream keeps what the next segment needs. Resources are collected after optimizing, to match
    // the stream that is handed over.
    auto stream = m_actionsStreamComposer->fullActionsStreamCopy();
    _ZVKActionsStreamOptimizer::optimizeActionStream(stream, ZVKTimeRange::newWithStartTime(0, clipDuration));
    const auto resources = stream->resourcesPaths();
    // Items still open at the cut stay in the composer and carry over to the next clip; closed
    // ones are dropped.
    m_actionsStreamComposer->resetToContainOnlyOpenedItems();
    // The file is deleted as soon as this callback returns, so a receiver that wants to keep the
    // clip has to copy or move it during the call.
    if (m_clipRecordedBlock)
        m_clipRecordedBlock(path.string(), stream, resources);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    const auto stillOpen = m_actionsStreamComposer->resourcesPathsForCurrentlyOpenedItems();
    // Only resources of this clip that are still open stay bound. With {a, b} in the clip and b
    // still open, the list becomes [b], and a can be unprepared from now on.
    std::lock_guard guard(m_resourcesLock);
    m_bindedResourcesPaths.clear();
    for (const auto& resource : resources) {
        if (stillOpen.contains(resource))
            m_bindedResourcesPaths.push_back(resource);
    }
    return true;
}

// Estimates seconds left from free bytes, less the running segment's estimated size, divided by
// 2.2 and by the byte rate. At 8,000,000 bit/s (1,000,000 bytes/s), 2,200,000,000 bytes free and
// 100 s recorded leave 2,100,000,000, which gives 954 seconds. Fractions are cut off, and an
// unreadable disk counts as 0.
std::int64_t ZVKLocalOutput::checkRecordingTimeLeftInSeconds() const
{
    const std::int64_t bitRate = videoBitRate(m_videoSettings);
    if (bitRate <= 0)
        return 0;
    const double bytesPerSecond = double(bitRate) / 8;
    // The disk the clips are written to, not some other folder's.
    const auto free = m_freeSpace(workingDirectoryPath());
    if (!free)
        return 0;
    double segmentBytes = 0;
    if (auto recorder = activeRecorder(); recorder && recorder->state() == ZVKVideoRecorder::StateRecording) {
        const auto segment = recorder->durationForMedia(AVMediaTypeAudio);
        if (segment.isNumeric())
            segmentBytes = std::floor(segment.seconds() * bytesPerSecond);
    }
    // Clamped because the estimated segment can exceed the free space, which would give a negative
    // time.
    const double room = std::max(0.0, double(*free) - segmentBytes);
    return std::int64_t(room / 2.2 / bytesPerSecond);
}

// Called for every recorded frame and on recorder state changes, so it limits itself to one
// reading per second: after a check at 10.0 s, a call at 10.9 returns and one at 11.0 goes on. The
// time is stored before the reading, which keeps other threads from starting the same check. The
// lock is released while the disk is read.
void ZVKLocalOutput::checkRecordingTime()
{
    {
        std::lock_guard guard(m_checkLock);
        const auto now = m_clock->now();
        if (now - m_lastCheckRecordingTimeDate < std::chrono::seconds(1))
            return;
        m_lastCheckRecordingTimeDate = now;
    }
    const std::int64_t left = checkRecordingTimeLeftInSeconds();
    {
        std::lock_guard guard(m_checkLock);
        m_recordingTimeLeftInSeconds = left;
    }
    auto recorder = activeRecorder();
    // 59 seconds or fewer ask for a pause, 60 do not. Nothing remembers that the request was made,
    // so it is repeated at later checks while the recorder keeps recording.
    if (left > 59 || !recorder || recorder->state() != ZVKVideoRecorder::StateRecording || !outputDelegate())
        return;
    std::weak_ptr<ZVKOutput> weakSelf = weak_from_this();
    mainQueue()->post([weakSelf] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        if (auto delegate = self->outputDelegate())
            delegate->outputRequestEmergencyPausing(self.get(), ZVKOutput::errorWithCode(5));
    });
}

void ZVKLocalOutput::prepareResourceAtPath(const std::string& path)
{
    if (path.empty())
        return;
    std::lock_guard guard(m_resourcesLock);
    if (std::find(m_preparedResourcesPaths.begin(), m_preparedResourcesPaths.end(), path)
        == m_preparedResourcesPaths.end())
        m_preparedResourcesPaths.push_back(path);
}

void ZVKLocalOutput::unprepareResourceAtPath(const std::string& path)
{
    if (path.empty())
        return;
    std::lock_guard guard(m_resourcesLock);
    // A bound resource is still needed by an open or coming clip, so it stays prepared;
    // createClipWithFinalizedActiveRecorder is what releases the binding.
    if (std::find(m_bindedResourcesPaths.begin(), m_bindedResourcesPaths.end(), path) != m_bindedResourcesPaths.end())
        return;
    std::erase(m_preparedResourcesPaths, path);
}

void ZVKLocalOutput::bindResourceAtPath(const std::string& path)
{
    if (path.empty())
        return;
    {
        std::lock_guard guard(m_resourcesLock);
        // Binding a path that was not prepared is ignored, and the synchronizer is not told.
        if (std::find(m_preparedResourcesPaths.begin(), m_preparedResourcesPaths.end(), path)
            == m_preparedResourcesPaths.end())
            return;
        m_bindedResourcesPaths.push_back(path);
    }
    // Nothing is uploaded for a local output, so the file is reported as finished at once. The
    // lock has been released, so the delegate may call the resource methods again.
    if (auto synchronizer = fileSynchronizerDelegate())
        synchronizer->fileSynchronizerFinishedUploadingFile(this, path);
}

std::vector<std::string> ZVKLocalOutput::preparedResourcesPaths() const
{
    std::lock_guard guard(m_resourcesLock);
    return m_preparedResourcesPaths;
}

std::vector<std::string> ZVKLocalOutput::bindedResourcesPaths() const
{
    std::lock_guard guard(m_resourcesLock);
    return m_bindedResourcesPaths;
}

void ZVKLocalOutput::pushActionsStreamCommand(const ZVKActionsStreamCommandRef& command)
{
    if (!command)
        return;
    auto recorder = activeRecorder();
    // Time counts from the start of the current segment, not of the whole composition, and is
    // written into the caller's command object. Without a recorder it is 0.
    command->time = recorder ? float(recorder->duration().seconds()) : 0.0f;
    m_actionsStreamComposer->pushCommand(command);
}

void ZVKLocalOutput::appendPixelBuffer(platform::PixelBuffer* frame)
{
    // A pause request changes the destination at once, so frames stop here before the recorder has
    // been finalized.
    if (isIgnoreAppendingBuffers() || !isOutputRecording(*this))
        return;
    if (auto recorder = activeRecorder()) {
        recorder->appendPixelBuffer(frame);
        // The disk check rides on the video frames; sound buffers do not trigger it.
        checkRecordingTime();
    }
}

void ZVKLocalOutput::appendAudioBuffer(platform::SampleBuffer* buffer)
{
    if (isIgnoreAppendingBuffers() || !isOutputRecording(*this))
        return;
    if (auto recorder = activeRecorder())
        recorder->appendAudioBuffer(buffer);
}

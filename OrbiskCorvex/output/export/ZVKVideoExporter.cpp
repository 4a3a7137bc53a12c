/*
 * Exports a composition to an MP4 file on a thread of its own. A factory builds the exporter, then
 * startVideoCreationWithProgress() opens a partial file and a writer and hands the writer to
 * run(), which alternates sound blocks and video frames until both have ended. A frame comes from
 * the reader and either goes straight to the writer or passes through the compositor's queue
 * first. An accepted start ends in finish(), which releases the partial file and calls the
 * completion unless the export was cancelled. The cancel flags are atomic, while the snapshot and
 * the callbacks are shared between threads under m_lock.
 */
#include "ZVKVideoExporter.h"

#include "Blendora/BDMainQueue.h"
#include "OrbiskCorvex/output/composition/_ZVKCompositionAudioRenderer.h"
#include "OrbiskCorvex/output/composition/_ZVKCompositionFrameReader.h"
#include "OrbiskCorvex/output/composition/_ZVKCustomVideoCompositor.h"
#include "OrbiskCorvex/output/export/_ZVKFittedFrame.h"
#include "platform/core/AtomicFile.h"
#include "platform/engine/FrameExtractor.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

const char kZVKVideoExporterErrorDomain[] = "ZVKVideoExporterErrorDomain";

namespace fs = std::filesystem;

namespace {

// Failures of reading or writing, as the media framework's own errors.
ZVKErrorRef mediaError(const std::string& text)
{
    ZVKDictionary userInfo;
    userInfo.set("NSLocalizedDescriptionKey", text);
    return std::make_shared<ZVKError>("AVFoundationErrorDomain", -11800, text, std::move(userInfo));
}

// Waits for the writer's queue: the encoder drains it on its own thread.
template <class Ready> bool waitUntil(const Ready& ready, const std::atomic<bool>& cancelled)
{
    // False comes back only after a cancel, even one that arrives just as the writer turns ready,
    // so callers may answer it with fail(nullptr).
    while (!ready()) {
        if (cancelled.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !cancelled.load();
}

platform::PixelBufferRef blackFrame(int width, int height)
{
    auto frame = platform::PixelBuffer::create(width, height);
    if (frame)
        std::memset(frame->baseAddress(), 0, std::size_t(frame->bytesPerRow()) * std::size_t(height));
    return frame;
}

QImage imageOfFrame(platform::PixelBufferRef frame)
{
    // The encoder may have been given an I420 frame, which the QImage format below cannot
    // describe, so that one is converted first. A failed conversion leaves frame null and gives an
    // empty image. A QImage built on foreign pixels only borrows them, hence the copy() that lets
    // the snapshot outlive the frame.
    if (frame->pixelFormat() == platform::PixelFormat::i420)
        frame = platform::FrameExtractor::bgraFrameOf(*frame);
    if (!frame)
        return {};
    // BGRA in memory is 32-bit little-endian premultiplied alpha first.
    return QImage(frame->baseAddress(), frame->width(), frame->height(), frame->bytesPerRow(),
        QImage::Format_ARGB32_Premultiplied)
        .copy();
}

const char* textOfCode(std::int64_t code)
{
    switch (code) {
    case 1:
        return "Can't Create Video Output";
    case 2:
        return "Can't Add Video Output";
    case 3:
        return "Can't Create Audio Output";
    case 4:
        return "Can't Add Audio Output";
    case 5:
        return "Can't create write video input";
    case 6:
        return "Can't create write audio input";
    case 7:
        return "Can't start reader";
    case 8:
        return "Can't start writer";
    case 100:
        return "Already running";
    default:
        return nullptr;
    }
}

} // namespace

ZVKErrorRef ZVKVideoExporter::errorWithCode(std::int64_t code)
{
    const char* text = textOfCode(code);
    ZVKDictionary userInfo;
    // A code without a text, such as 42, gives an error with no description and an empty userInfo.
    if (text)
        userInfo.set("NSLocalizedDescriptionKey", std::string(text));
    return std::make_shared<ZVKError>(kZVKVideoExporterErrorDomain, code,
        text ? std::optional<std::string>(text) : std::nullopt, std::move(userInfo));
}

ZVKVideoExporter::ZVKVideoExporter(Private) { }

ZVKVideoExporter::~ZVKVideoExporter()
{
    // The flags go up before the join, because the thread stops only where it tests them. The
    // second one is shared with a success already waiting on the main queue, which would otherwise
    // still be told. A std::thread destroyed while joinable ends the program, so it is joined or
    // detached below.
    m_cancelled.store(true);
    m_completionCancelled->store(true);
    if (m_worker.joinable()) {
        // Released from its own completion: the export thread only returns from there.
        if (m_workerId.load() == std::this_thread::get_id())
            m_worker.detach();
        else
            m_worker.join();
    }
}

std::unique_ptr<ZVKVideoExporter> ZVKVideoExporter::create(std::shared_ptr<ZVKMutableComposition> composition,
    std::shared_ptr<ZVKVideoComposition> videoComposition, std::shared_ptr<ZVKAudioMix> audioMix,
    std::string outputVideoPath, platform::Mp4Writer::VideoSettings videoCodecSettings,
    platform::Mp4Writer::AudioSettings audioCodecSettings,
    std::shared_ptr<_ZVKVideoCompositionGainController> gainController)
{
    if (!composition || outputVideoPath.empty())
        return nullptr;
    auto exporter = std::make_unique<ZVKVideoExporter>(Private {});
    exporter->m_composition = std::move(composition);
    exporter->m_videoComposition = std::move(videoComposition);
    exporter->m_audioMix = std::move(audioMix);
    exporter->m_gainController = std::move(gainController);
    exporter->m_outputVideoPath = std::move(outputVideoPath);
    exporter->m_videoCodecSettings = videoCodecSettings;
    exporter->m_audioCodecSettings = audioCodecSettings;
    const platform::MediaTime duration = exporter->m_composition->duration();
    // The last 0.05 s, used by run() for a snapshot time that lies after the last frame's own
    // time. For a length of 600 units at 600 a second the tail is 30 units, so the range starts at
    // 570. The timescale is kept at 1 or more.
    const platform::MediaTime tail = platform::MediaTime::fromSeconds(0.05, std::max(duration.timescale, 1));
    exporter->m_atTheEndCompositionRange = { duration - tail, tail };
    return exporter;
}

std::unique_ptr<ZVKVideoExporter> ZVKVideoExporter::newWithOrbiskCompositionData(const ZVKOrbiskCompositionData& data,
    std::string outputVideoPath, platform::Mp4Writer::VideoSettings videoCodecSettings,
    platform::Mp4Writer::AudioSettings audioCodecSettings)
{
    return create(data.composition, data.videoComposition, data.audioMix, std::move(outputVideoPath),
        videoCodecSettings, audioCodecSettings, data.gainController);
}

std::unique_ptr<ZVKVideoExporter> ZVKVideoExporter::createWithInputVideosList(
    const std::vector<std::string>& inputVideosList, std::string outputVideoPath,
    platform::Mp4Writer::VideoSettings videoCodecSettings, platform::Mp4Writer::AudioSettings audioCodecSettings)
{
    auto composition = std::make_shared<ZVKMutableComposition>();
    composition->naturalSize = { double(videoCodecSettings.width), double(videoCodecSettings.height) };
    ZVKMutableComposition::Track& video = composition->addMutableTrackWithMediaType(ZVKMediaTypeVideo);
    ZVKMutableComposition::Track& audio = composition->addMutableTrackWithMediaType(ZVKMediaTypeAudio);
    platform::MediaTime cursor = platform::MediaTime::zero();
    int inserted = 0;
    for (const std::string& path : inputVideosList) {
        const auto asset = ZVKAsset::assetWithPath(path);
        if (!asset->isPlayable())
            continue;
        const platform::MediaTimeRange range { platform::MediaTime::zero(), asset->duration() };
        // Each movie takes its whole duration in both tracks: a missing or refused source becomes
        // an empty range, so the tracks stay in step. With movies of 2 s and 3 s the second starts
        // at 2 s in both, even if the first has no sound.
        for (auto [track, type] :
            { std::pair { &video, ZVKMediaTypeVideo }, std::pair { &audio, ZVKMediaTypeAudio } }) {
            const auto sources = asset->tracksWithMediaType(type);
            if (!sources.empty() && composition->insertTimeRange(*track, range, sources.front(), asset, cursor))
                ++inserted;
            else
                composition->insertEmptyTimeRange(*track, { cursor, asset->duration() });
        }
        cursor = cursor + asset->duration();
    }
    if (inserted == 0)
        return nullptr;
    return create(
        std::move(composition), nullptr, nullptr, std::move(outputVideoPath), videoCodecSettings, audioCodecSettings);
}

void ZVKVideoExporter::setSnapshotCMTime(platform::MediaTime time)
{
    const platform::MediaTime duration = m_composition->duration();
    std::lock_guard lock(m_lock);
    // Zero is allowed but the duration itself is not, as no frame starts there.
    if (!time.isNumeric() || time < platform::MediaTime::zero() || !(time < duration)) {
        m_snapshotCMTime = platform::MediaTime::invalid();
        return;
    }
    m_snapshotCMTime = time.timescale == duration.timescale ? time : time.convertScale(duration.timescale);
}

platform::MediaTime ZVKVideoExporter::snapshotCMTime() const
{
    std::lock_guard lock(m_lock);
    return m_snapshotCMTime;
}

QImage ZVKVideoExporter::snapshotImage() const
{
    std::lock_guard lock(m_lock);
    return m_snapshotImage;
}

void ZVKVideoExporter::setProcessedPercent(float value)
{
    // The new value is always stored, but the callback runs only when the share changes at four
    // decimals: 0.12341 and then 0.12344 both round to 1234, so the second stays quiet. The first
    // frame's 0 equals the starting value and is not reported either.
    const float previous = m_processedPercent.exchange(value);
    if (std::lround(previous * 10000.0) == std::lround(value * 10000.0))
        return;
    // The callback is copied out and called without the lock, so it may itself use methods that
    // take m_lock, such as snapshotImage().
    ProgressBlock progress;
    {
        std::lock_guard lock(m_lock);
        progress = m_progressBlock;
    }
    if (progress)
        progress(value);
}

void ZVKVideoExporter::startVideoCreationWithProgress(ProgressBlock progress, CompletionBlock completion)
{
    // The exchange lets one caller through even if two start at once. The one turned away is told
    // on its own thread, and the callbacks of the running export are left as they were.
    if (m_started.exchange(true)) {
        if (completion)
            completion(false, errorWithCode(100), {});
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_progressBlock = std::move(progress);
        m_completionBlock = std::move(completion);
    }
    // Set before the writer is made, because both the writer and run() take the size from here.
    // Fractions are cut off: 719.9 becomes 719.
    m_videoCodecSettings.width = int(m_composition->naturalSize.width);
    m_videoCodecSettings.height = int(m_composition->naturalSize.height);
    const bool hasAudio = !m_composition->tracksWithMediaType(ZVKMediaTypeAudio).empty();

    // Written beside the output, so the final rename stays on its file system; an existing
    // output stays until then, and what an export that died left there goes first.
    platform::sweepPartials(fs::path(m_outputVideoPath).parent_path().string());
    auto partial = platform::PartialFile::create(m_outputVideoPath);
    // Failures up to the thread's start are told on the caller's thread, before this method
    // returns.
    if (!partial)
        return finish(mediaError(partial.error()));
    m_partial = std::make_unique<platform::PartialFile>(std::move(partial.value()));

    std::string reason;
    auto writer = platform::Mp4Writer::create(m_partial->path(), m_videoCodecSettings,
        hasAudio ? std::optional(m_audioCodecSettings) : std::nullopt, "Orbisk iOS v1.0", &reason);
    if (!writer)
        return finish(errorWithCode(5));
    if (!writer->startWriting())
        return finish(errorWithCode(8));
    writer->startSessionAtSourceTime(platform::MediaTime::zero());
    // The thread owns the writer from here. The lambda is mutable because the writer is moved out
    // of it into run().
    m_worker = std::thread([this, writer = std::move(writer)]() mutable { run(std::move(writer)); });
}

void ZVKVideoExporter::cancel()
{
    m_cancelled.store(true);
    m_completionCancelled->store(true);
    // From the export's own callbacks the flag alone stops it at its next check.
    if (m_workerId.load() != std::this_thread::get_id() && m_worker.joinable())
        m_worker.join();
}

void ZVKVideoExporter::finish(ZVKErrorRef error)
{
    CompletionBlock completion;
    QImage snapshot;
    {
        // The completion is taken out under the lock but called after its release, so it may ask
        // the exporter for its snapshot or time without blocking on itself.
        std::lock_guard lock(m_lock);
        completion = std::move(m_completionBlock);
        m_completionBlock = nullptr;
        m_progressBlock = nullptr;
        snapshot = m_snapshotImage;
    }
    m_partial.reset();
    // After a cancel nothing is told, whatever the error. That is why a null error, which further
    // down means success, can also be passed for a cancelled export.
    if (m_cancelled.load() || !completion)
        return;
    // The completion may destroy the exporter, so no member is touched after this call.
    if (error)
        return completion(false, std::move(error), std::move(snapshot));
    // A finished export is told on the main queue, unless it was cancelled in the meantime.
    BDMainQueue()->post(
        [completion = std::move(completion), snapshot = std::move(snapshot), cancelled = m_completionCancelled] {
            // Uses the shared flag and its own copies, not the exporter, which may be gone by the
            // time the main queue gets here.
            if (!cancelled->load())
                completion(true, nullptr, snapshot);
        });
}

void ZVKVideoExporter::run(std::unique_ptr<platform::Mp4Writer> writer)
{
    m_workerId.store(std::this_thread::get_id());
    // The writer stops before finish() releases the file it writes to, and finish() comes last
    // because its completion may destroy the exporter. A null error belongs only to a cancelled
    // export, since finish() otherwise reads null as success.
    const auto fail = [&](ZVKErrorRef error) {
        writer->cancelWriting();
        finish(std::move(error));
    };
    const platform::MediaTime duration = m_composition->duration();
    const double durationSeconds = duration.seconds();
    // Without a usable frame duration the grid is 20/600 s, which is 30 frames a second.
    const platform::MediaTime frameDuration = m_videoComposition && m_videoComposition->frameDuration.isNumeric()
            && m_videoComposition->frameDuration > platform::MediaTime::zero()
        ? m_videoComposition->frameDuration
        : platform::MediaTime::make(20, 600);
    const int width = m_videoCodecSettings.width, height = m_videoCodecSettings.height;
    const platform::Size renderSize
        = m_videoComposition && m_videoComposition->renderSize.width > 0 && m_videoComposition->renderSize.height > 0
        ? m_videoComposition->renderSize
        : platform::Size { double(width), double(height) };

    std::shared_ptr<_ZVKCustomVideoCompositor> compositor;
    if (m_videoComposition) {
        compositor = _ZVKCustomVideoCompositor::create();
        if (!compositor)
            return fail(errorWithCode(1));
    }
    _ZVKCompositionFrameReader reader(m_composition);
    std::optional<_ZVKCompositionAudioRenderer> audio;
    if (!m_composition->tracksWithMediaType(ZVKMediaTypeAudio).empty())
        audio.emplace(*m_composition, m_audioMix, m_audioCodecSettings.sampleRateHz, m_audioCodecSettings.channels);

    std::vector<std::shared_ptr<const _ZVKVideoCompositionMainInstruction>> instructions;
    if (m_videoComposition)
        for (const auto& instruction : m_videoComposition->instructions)
            instructions.push_back(std::make_shared<_ZVKVideoCompositionMainInstruction>(instruction));

    // One composed frame: asked of the compositor and awaited, giving up on cancel.
    struct Answer {
        // Held by shared_ptr from both sides, so when run() gives up waiting, a late answer still
        // finds its lock and fields alive.
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        platform::PixelBufferRef frame;
        std::string error;
    };
    // The loop does not stop at a match, so the later of two overlapping instructions wins. A time
    // that none covers, in a gap as well as after the end, gets the last one; with no instructions
    // the result is null.
    const auto instructionAt = [&](platform::MediaTime t) {
        std::shared_ptr<const _ZVKVideoCompositionMainInstruction> found;
        for (const auto& instruction : instructions)
            if (instruction->timeRange.containsTime(t))
                found = instruction;
        // After the last instruction its last frame holds.
        if (!found && !instructions.empty())
            found = instructions.back();
        return found;
    };
    // Asked of the compositor on its queue; awaited later, giving up on cancel.
    const auto startComposing = [&](platform::MediaTime t, std::map<std::int32_t, platform::PixelBufferRef> sources) {
        auto request = std::make_shared<ZVKVideoCompositionRequest>();
        request->compositionTime = t;
        request->renderSize = renderSize;
        request->instruction = instructionAt(t);
        request->sourceFrames = std::move(sources);
        auto answer = std::make_shared<Answer>();
        // The three ways a request can end meet here. done is set under the same lock as the frame
        // and the error, so the waiting side cannot see half an answer.
        const auto answerWith = [answer](platform::PixelBufferRef frame, std::string text) {
            std::lock_guard lock(answer->lock);
            answer->frame = std::move(frame);
            answer->error = std::move(text);
            answer->done = true;
            answer->changed.notify_all();
        };
        request->finishWithComposedVideoFrame = [answerWith](PixelBufferRef frame) { answerWith(frame, {}); };
        request->finishCancelledRequest = [answerWith] { answerWith(nullptr, "Cancelled"); };
        request->finishWithError = [answerWith](const std::string& text) { answerWith(nullptr, text); };
        compositor->startVideoCompositionRequest(std::move(request));
        return answer;
    };
    const auto composed = [&](Answer& answer, std::string& error) -> platform::PixelBufferRef {
        std::unique_lock lock(answer.lock);
        // cancel() does not signal this condition, so the wait wakes at least every 20 ms to look
        // at the flag. The caller tests m_cancelled first, to tell a cancel from an answer without
        // a picture.
        while (!answer.done) {
            if (m_cancelled.load())
                return nullptr;
            answer.changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        error = answer.error;
        return answer.frame;
    };

    platform::PixelBufferRef lastFrame;
    // A frame that is one clip's picture untouched goes to the encoder as the decoder gave it
    // (I420), past the GPU and both colour conversions; these are the clips' last such frames,
    // which the compositor, not having seen them, is handed when it draws again.
    const bool mayPassFramesThrough = renderSize == platform::Size { double(width), double(height) };
    std::map<std::int32_t, platform::PixelBufferRef> passedThrough;
    // The source frames of a time: the untouched frame alone when there is one, else the frames
    // to compose (BGRA).
    struct Fetched {
        platform::MediaTime time = platform::MediaTime::invalid();
        platform::PixelBufferRef untouchedFrame;
        std::int32_t untouchedTrackID = 0;
        std::map<std::int32_t, platform::PixelBufferRef> sources;
    };
    const auto fetch = [&](platform::MediaTime at, Fetched& fetched) {
        fetched = Fetched {};
        fetched.time = at;
        std::optional<std::int32_t> untouched;
        if (compositor && mayPassFramesThrough) {
            if (const auto instruction = instructionAt(at))
                untouched = _ZVKCustomVideoCompositor::untouchedTrackAtTime(*instruction, at, renderSize);
        }
        // The I420 read counts only if the track has a frame of exactly the encoder's size, since
        // nothing scales it on this path. Otherwise the sources are read again below, for the
        // compositor.
        if (untouched) {
            if (!reader.sourceFramesAt(at, fetched.sources, platform::PixelFormat::i420))
                return false;
            const auto found = fetched.sources.find(*untouched);
            if (found != fetched.sources.end() && found->second->width() == width
                && found->second->height() == height) {
                fetched.untouchedFrame = found->second;
                fetched.untouchedTrackID = *untouched;
                fetched.sources.clear();
                return true;
            }
        }
        return reader.sourceFramesAt(at, fetched.sources);
    };
    // Read while the compositor draws the frame before.
    Fetched ahead;
    std::vector<float> samples;
    std::int64_t frameIndex = 0;
    platform::MediaTime t = platform::MediaTime::zero();
    bool moreVideo = duration > platform::MediaTime::zero();
    // Each turn writes one sound block or one frame. With frames 1/30 s apart and blocks of, say,
    // 1024 at 44100 Hz, the order is block at 0 s, frame at 0 s, block at 0.023 s, frame at 0.033
    // s. Once the video has ended, the remaining sound follows without a frame to wait for.
    while (moreVideo || (audio && !audio->isFinished())) {
        if (m_cancelled.load())
            return fail(nullptr);
        // Sound is kept up to the frame about to be written, so the muxer interleaves evenly.
        if (audio && !audio->isFinished() && (!moreVideo || audio->positionSeconds() <= t.seconds())) {
            std::int64_t frames = 0;
            if (!audio->renderNextBlock(samples, frames))
                return fail(mediaError(audio->errorText()));
            platform::AudioBufferList list { 1,
                { { std::uint32_t(m_audioCodecSettings.channels), std::uint32_t(samples.size() * sizeof(float)),
                    samples.data() } } };
            if (!waitUntil([&] { return writer->isReadyForMoreAudio(); }, m_cancelled))
                return fail(nullptr);
            // positionFrames() already includes this block, so its start is the position less its
            // length: 2048 - 1024 = 1024 for a second block of 1024.
            if (!writer->appendAudio(audio->format(), list, frames,
                    platform::MediaTime::make(audio->positionFrames() - frames, m_audioCodecSettings.sampleRateHz)))
                return fail(mediaError(writer->errorText()));
            continue;
        }
        Fetched fetched;
        if (ahead.time.isNumeric() && ahead.time == t)
            fetched = std::move(ahead);
        else if (!fetch(t, fetched))
            return fail(mediaError(reader.errorText()));
        // Moving from ahead can leave its time as it was, so it is reset; otherwise emptied frames
        // could pass for fetched ones.
        ahead = Fetched {};
        // Worked out from the index instead of adding to t, so frames stay on the grid: with
        // 20/600, frame 3 is at 60/600.
        const platform::MediaTime next
            = platform::MediaTime::make(frameDuration.value * (frameIndex + 1), frameDuration.timescale);
        platform::PixelBufferRef frame;
        if (fetched.untouchedFrame) {
            frame = fetched.untouchedFrame;
            passedThrough[fetched.untouchedTrackID] = frame;
        } else if (compositor) {
            for (const auto& [trackID, planar] : passedThrough) {
                // A frame fetched for this time is newer than the one passed through and takes its
                // place.
                if (fetched.sources.count(trackID))
                    continue;
                auto bgra = platform::FrameExtractor::bgraFrameOf(*planar);
                if (!bgra)
                    return fail(mediaError("Cannot convert the frame"));
                fetched.sources[trackID] = std::move(bgra);
            }
            passedThrough.clear();
            // Read before the request starts. Only one request of this export is out at a time, so
            // a changed count after the answer belongs to this frame. If frame 10 was drawn, 11 to
            // 20 passed through and 21 could not be drawn, the compositor knows only 10, while
            // lastFrame holds 20.
            const std::uint64_t restoredBefore = compositor->restoredRequestsCount();
            const auto answer = startComposing(t, std::move(fetched.sources));
            // Reading the next sources here overlaps with the drawing of this frame.
            if (next < duration && !fetch(next, ahead))
                return fail(mediaError(reader.errorText()));
            std::string error;
            frame = composed(*answer, error);
            if (m_cancelled.load())
                return fail(nullptr);
            if (!frame)
                return fail(mediaError(error.empty() ? "Cannot compose the frame" : error));
            // A frame the compositor could not draw repeats the last one made, which may have
            // passed it by.
            if (compositor->restoredRequestsCount() != restoredBefore && lastFrame)
                frame = lastFrame;
        } else {
            // Without a video composition the first video track shows, and a gap repeats its last frame.
            const auto tracks = m_composition->tracksWithMediaType(ZVKMediaTypeVideo);
            const auto found = tracks.empty() ? fetched.sources.end() : fetched.sources.find(tracks.front()->trackID);
            // Before the first picture a gap is black, as there is no last frame to repeat yet.
            frame = found != fetched.sources.end() ? _ZVKFittedFrame(found->second, width, height)
                                                   : (lastFrame ? lastFrame : blackFrame(width, height));
            if (!frame)
                return fail(mediaError("Cannot scale the frame"));
        }
        lastFrame = frame;
        setProcessedPercent(durationSeconds > 0 ? float(t.seconds() / durationSeconds) : 0);
        if (!waitUntil([&] { return writer->isReadyForMoreVideo(); }, m_cancelled))
            return fail(nullptr);
        if (!writer->appendPixelBuffer(frame, t))
            return fail(mediaError(writer->errorText()));
        {
            std::lock_guard lock(m_lock);
            // The first frame at or after the asked time is taken. A time past the last frame is
            // never reached that way: with a length of 600/600 and steps of 20/600 the last frame
            // is at 580, so a request for 590 is met there because the tail, 570 to 600, holds
            // both.
            if (m_snapshotCMTime.isNumeric()
                && (m_snapshotCMTime <= t
                    || (m_atTheEndCompositionRange.containsTime(t)
                        && m_atTheEndCompositionRange.containsTime(m_snapshotCMTime)))) {
                m_snapshotImage = imageOfFrame(frame);
                // Cleared so that the picture is taken once; a time set later asks for a new one.
                m_snapshotCMTime = platform::MediaTime::invalid();
            }
        }
        ++frameIndex;
        t = next;
        moreVideo = t < duration;
    }
    if (compositor)
        m_restoredFrames.store(compositor->restoredRequestsCount());

    std::promise<void> finished;
    // The callback holds the promise by reference, so the wait keeps it alive, and status() is
    // read only afterwards.
    writer->finishWriting([&] { finished.set_value(); });
    finished.get_future().wait();
    if (writer->status() != platform::Mp4Writer::Status::completed)
        return fail(mediaError(writer->errorText()));
    // The last look at the flag before the rename: a cancel seen here leaves the old output in
    // place.
    if (m_cancelled.load())
        return finish(nullptr);
    if (const auto committed = m_partial->commit(); !committed)
        return finish(mediaError(committed.error()));
    finish(nullptr);
}

/*
 * Joins movie files end to end into one MP4 file. start() keeps the playable inputs, opens a
 * partial file and runs merge() on a worker thread, which decodes each movie, fits its frames to
 * the output size and writes the sound up to each frame before the frame itself. The sound of each
 * movie is made to fill its whole duration, with silence where it falls short, so the next one
 * begins with pictures and sound together. The caller follows along through the state, progress
 * and error, and an existing output is replaced only by the commit at the end.
 */
#include "ZVKVideoFilesMerger.h"

#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/output/export/_ZVKFittedFrame.h"
#include "platform/core/AtomicFile.h"
#include "platform/engine/MediaDecoder.h"

#include <QImage>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Waits for the writer's queue: the encoder drains it on its own thread.
template <class Ready> bool waitUntil(const Ready& ready, const std::atomic<bool>& cancelled)
{
    // False means cancelled. A writer that is ready gives true even after a cancel, which merge()
    // then notices at its next frame or wait.
    while (!ready()) {
        if (cancelled.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

ZVKVideoFilesMerger::ZVKVideoFilesMerger(Private) { }

ZVKVideoFilesMerger::~ZVKVideoFilesMerger()
{
    // Raised before the join, so that the worker stops at its next check instead of merging to the
    // end.
    m_cancelled.store(true);
    if (m_worker.joinable())
        m_worker.join();
}

std::unique_ptr<ZVKVideoFilesMerger> ZVKVideoFilesMerger::create(std::vector<std::string> inputVideosList,
    std::string outputVideoPath, platform::Mp4Writer::VideoSettings videoCodecSettings,
    platform::Mp4Writer::AudioSettings audioCodecSettings, std::string description)
{
    if (inputVideosList.empty() || outputVideoPath.empty())
        return nullptr;
    // An existing output stays until a finished merge replaces it.
    auto merger = std::make_unique<ZVKVideoFilesMerger>(Private {});
    merger->m_inputs = std::move(inputVideosList);
    merger->m_output = std::move(outputVideoPath);
    merger->m_video = videoCodecSettings;
    merger->m_audio = audioCodecSettings;
    merger->m_description = std::move(description);
    return merger;
}

float ZVKVideoFilesMerger::progress() const
{
    // Written this way round, the test also catches NaN. With 3 s of 12 s done the result is 0.25.
    if (!(m_totalSeconds > 0))
        return 0;
    const double value = m_processedSeconds.load() / m_totalSeconds;
    return std::isfinite(value) ? float(value) : 0;
}

ZVKErrorRef ZVKVideoFilesMerger::error() const
{
    std::lock_guard lock(m_errorLock);
    return m_error;
}

void ZVKVideoFilesMerger::fail(const std::string& text)
{
    {
        std::lock_guard lock(m_errorLock);
        m_error = std::make_shared<ZVKError>("AVFoundationErrorDomain", -11800, text);
    }
    // Comes last, so that a caller who sees the failed state finds the error already set.
    m_state.store(ZVKVideoFilesMergerStateFailed);
}

bool ZVKVideoFilesMerger::start()
{
    if (m_state.load() != ZVKVideoFilesMergerStateIdle || m_worker.joinable())
        return false;
    std::vector<Movie> movies;
    double total = 0;
    for (const std::string& path : m_inputs) {
        const auto asset = ZVKAsset::assetWithPath(path);
        if (!asset->isPlayable())
            continue;
        Movie movie { path, asset->duration(), !asset->tracksWithMediaType(ZVKMediaTypeVideo).empty(),
            !asset->tracksWithMediaType(ZVKMediaTypeAudio).empty() };
        // Unplayable files are left out of the total as well as the merge, so progress is measured
        // against what will be written.
        total += movie.duration.seconds();
        movies.push_back(std::move(movie));
    }
    if (movies.empty())
        return false;
    m_totalSeconds = total;
    // Written beside the output, in the same folder, so the final rename cannot cross file systems;
    // what a merge that died left there goes first.
    platform::sweepPartials(fs::path(m_output).parent_path().string());
    auto partial = platform::PartialFile::create(m_output);
    if (!partial) {
        fail(partial.error());
        return false;
    }
    m_partial = std::make_unique<platform::PartialFile>(std::move(partial.value()));
    // Set before the thread exists: a merge that ends at once would otherwise have its final state
    // overwritten.
    m_state.store(ZVKVideoFilesMergerStateMerging);
    m_worker = std::thread([this, movies = std::move(movies)] { merge(movies); });
    return true;
}

void ZVKVideoFilesMerger::cancel()
{
    if (m_state.load() != ZVKVideoFilesMergerStateMerging)
        return;
    m_cancelled.store(true);
    if (m_worker.joinable())
        m_worker.join();
}

void ZVKVideoFilesMerger::merge(std::vector<Movie> movies)
{
    std::string reason;
    auto writer = platform::Mp4Writer::create(m_partial->path(), m_video, m_audio, m_description, &reason);
    const auto finishFailed = [&](const std::string& text) {
        // The writer, which is null if it could not be made, stops before the partial file is
        // released. A cancel outranks the text and sets no error.
        if (writer)
            writer->cancelWriting();
        m_partial.reset();
        if (m_cancelled.load())
            m_state.store(ZVKVideoFilesMergerStateCancelled);
        else
            fail(text);
    };
    if (!writer || !writer->startWriting())
        return finishFailed(writer ? writer->errorText() : reason);
    writer->startSessionAtSourceTime(platform::MediaTime::zero());

    const auto format = platform::makeLinearPcmFormat(
        double(m_audio.sampleRateHz), std::uint32_t(m_audio.channels), platform::PcmSampleType::float32, true);
    const int channels = m_audio.channels;
    platform::MediaTime cursor = platform::MediaTime::zero();
    std::int64_t audioFrames = 0; // written so far, at the output rate
    std::vector<float> silence;
    const auto appendSilenceUntil = [&](double seconds) {
        // Counted from the start of the output, not per movie, so rounding does not add up: 2.5 s
        // at 44100 Hz is frame 110250. Coming from 108000, the missing 2250 frames go out as 1024,
        // 1024 and 202.
        const std::int64_t target = std::llround(seconds * m_audio.sampleRateHz);
        while (audioFrames < target) {
            const std::int64_t frames = std::min<std::int64_t>(target - audioFrames, 1024);
            silence.assign(std::size_t(frames * channels), 0.0f);
            platform::AudioBufferList list { 1,
                { { std::uint32_t(channels), std::uint32_t(silence.size() * 4), silence.data() } } };
            if (!waitUntil([&] { return writer->isReadyForMoreAudio(); }, m_cancelled))
                return false;
            if (!writer->appendAudio(
                    format, list, frames, platform::MediaTime::make(audioFrames, m_audio.sampleRateHz)))
                return false;
            audioFrames += frames;
        }
        return true;
    };

    for (const Movie& movie : movies) {
        const double start = cursor.seconds();
        const double end = start + movie.duration.seconds();
        std::unique_ptr<platform::AudioDecoder> audio
            = movie.hasAudio ? platform::AudioDecoder::open(movie.path, format) : nullptr;
        if (movie.hasAudio && !audio)
            return finishFailed("Cannot read the sound of " + movie.path);
        // Audio up to a time: the movie's own, then silence where it ends early or has none.
        std::vector<float> pending;
        const auto appendAudioUntil = [&](double seconds) {
            // Does not go past the movie's end, even if its sound is longer; what is left in
            // pending is then dropped with the movie.
            const std::int64_t target = std::llround(std::min(seconds, end) * m_audio.sampleRateHz);
            while (audio && audioFrames < target) {
                // What one call leaves in pending starts the next. With a target 1470 frames on
                // and buffers of 1024, the first goes out whole, then 446 of the second, and 578
                // wait for the next frame.
                if (pending.empty()) {
                    const auto sample = audio->nextSampleBuffer();
                    if (!sample) {
                        if (audio->failed())
                            return false;
                        // Sound that ends early is no failure: the decoder is dropped and the
                        // silence below fills the rest.
                        audio.reset();
                        break;
                    }
                    pending.resize(std::size_t(sample->numSamples() * channels));
                    if (!sample->copyDataBytes(0, pending.size() * 4, pending.data()))
                        return false;
                }
                const std::int64_t frames
                    = std::min<std::int64_t>(target - audioFrames, std::int64_t(pending.size()) / channels);
                platform::AudioBufferList list { 1,
                    { { std::uint32_t(channels), std::uint32_t(frames * channels * 4), pending.data() } } };
                if (!waitUntil([&] { return writer->isReadyForMoreAudio(); }, m_cancelled))
                    return false;
                if (!writer->appendAudio(
                        format, list, frames, platform::MediaTime::make(audioFrames, m_audio.sampleRateHz)))
                    return false;
                audioFrames += frames;
                pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(frames * channels));
            }
            // Writes nothing when the movie's own sound has reached the target.
            return appendSilenceUntil(std::min(seconds, end));
        };

        if (movie.hasVideo) {
            auto video = platform::VideoDecoder::open(movie.path);
            if (!video)
                return finishFailed("Cannot read the pictures of " + movie.path);
            while (auto sample = video->nextFrame()) {
                if (m_cancelled.load())
                    return finishFailed("Cancelled");
                // A picture's time is moved by the length of the movies before: 0.5 s into a movie
                // that follows 2 s of others becomes 2.5 s. One at or past the end would fall into
                // the next movie's time, so it stops the loop.
                const platform::MediaTime at = cursor + sample->presentationTimeStamp();
                if (at.seconds() >= end)
                    break;
                if (!appendAudioUntil(at.seconds()))
                    return finishFailed(m_cancelled.load() ? "Cancelled" : "Cannot read the sound of " + movie.path);
                const auto frame = _ZVKFittedFrame(sample->imageBuffer(), m_video.width, m_video.height);
                if (!frame || !waitUntil([&] { return writer->isReadyForMoreVideo(); }, m_cancelled)
                    || !writer->appendPixelBuffer(frame, at))
                    return finishFailed(m_cancelled.load() ? "Cancelled" : writer->errorText());
                m_processedSeconds.store(at.seconds());
            }
        }
        // Fills up to the full duration after the last picture, and is the only sound step for a
        // movie without pictures.
        if (!appendAudioUntil(end))
            return finishFailed(m_cancelled.load() ? "Cancelled" : "Cannot read the sound of " + movie.path);
        cursor = cursor + movie.duration;
        m_processedSeconds.store(cursor.seconds());
    }

    std::promise<void> finished;
    // The callback holds the promise by reference, so it must stay alive until the wait is over.
    writer->finishWriting([&] { finished.set_value(); });
    finished.get_future().wait();
    if (writer->status() != platform::Mp4Writer::Status::completed)
        return finishFailed(writer->errorText());
    // The rename happens only once the writer has completed, and the completed state is set after
    // it, so whoever sees that state finds the movie in place.
    if (const auto committed = m_partial->commit(); !committed)
        return finishFailed(committed.error());
    m_partial.reset();
    m_state.store(ZVKVideoFilesMergerStateCompleted);
}

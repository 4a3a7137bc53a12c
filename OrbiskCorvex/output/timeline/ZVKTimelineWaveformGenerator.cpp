/*
 * Turns an asset's sound into one strip of peak bars per channel. create() picks the format, opens
 * the reader and lays out blank images; start() checks the range and launches one worker thread,
 * which reads sample blocks, keeps each channel's peak over half-second buffers and hands them in
 * batches to draw(). Images, drawing positions and progress are shared with callers under
 * m_imagesLock, while the delegate has its own lock, released before it is told anything. A
 * generator reads once, and a cancelled worker leaves quietly: cancel() itself reports the Idle
 * state.
 */
#include "ZVKTimelineWaveformGenerator.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

bool isValidRange(const platform::MediaTimeRange& range)
{
    return range.start.isNumeric() && range.duration.isNumeric() && range.duration.epoch == 0
        && range.duration.value >= 0;
}

} // namespace

ZVKTimelineWaveformGenerator::ZVKTimelineWaveformGenerator(Private) { }

ZVKTimelineWaveformGenerator::~ZVKTimelineWaveformGenerator()
{
    // Set before the join: the worker looks at the flag on each pass of its read loop, so the join
    // does not wait for the rest of the range.
    m_cancelled.store(true);
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
    else if (m_worker.joinable())
        m_worker.detach();
}

std::unique_ptr<ZVKTimelineWaveformGenerator> ZVKTimelineWaveformGenerator::create(std::shared_ptr<ZVKAsset> asset,
    std::shared_ptr<ZVKAudioMix> audioMix, platform::MediaTimeRange timeRange, platform::Size outputSize,
    QColor waveformColor)
{
    // The first sound track with a format of its own (an edit may hold tracks left empty).
    int channels = 0;
    double sampleRate = 0;
    for (const ZVKAsset::Track& track :
        asset ? asset->tracksWithMediaType(ZVKMediaTypeAudio) : std::vector<ZVKAsset::Track> {}) {
        if (track.channelCount > 0) {
            channels = track.channelCount;
            sampleRate = track.sampleRate;
            break;
        }
    }
    // Images are made per channel: a count read from the file is bounded before any is made.
    if (channels <= 0 || channels > 64 || !(sampleRate >= 1) || sampleRate > 768000)
        return nullptr;
    auto reader = asset->newSoundReader(int(sampleRate), channels);
    if (!reader)
        return nullptr;
    reader->setAudioMix(std::move(audioMix));
    auto generator = std::make_unique<ZVKTimelineWaveformGenerator>(Private {});
    generator->m_asset = std::move(asset);
    generator->m_reader = std::move(reader);
    generator->m_timeRange = timeRange;
    // A valid zero-length range is widened and its start dropped: five seconds in with no length
    // still means the whole asset from zero. An invalid range is kept for start() to refuse.
    if (isValidRange(timeRange) && timeRange.duration.value == 0)
        generator->m_timeRange = { platform::MediaTime::zero(), generator->m_asset->duration() };
    generator->m_size = outputSize;
    generator->m_color = waveformColor.isValid() ? waveformColor : QColor(Qt::black);
    generator->m_sampleRate = sampleRate;
    for (int i = 0; i < channels; ++i) {
        QImage image(
            int(std::ceil(outputSize.width)), int(std::ceil(outputSize.height)), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has uninitialised pixels; filled, the strips can be shown blank before the
        // first bar.
        image.fill(Qt::transparent);
        generator->m_images.push_back(image);
    }
    generator->m_drawingX.assign(std::size_t(channels), 0.0);
    generator->m_progress.assign(std::size_t(channels), 0.0f);
    return generator;
}

std::shared_ptr<ZVKTimelineWaveformGeneratorDelegate> ZVKTimelineWaveformGenerator::delegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_delegate.lock();
}

void ZVKTimelineWaveformGenerator::setDelegate(std::weak_ptr<ZVKTimelineWaveformGeneratorDelegate> delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_delegate = std::move(delegate);
}

void ZVKTimelineWaveformGenerator::changeState(ZVKTimelineGeneratorState state)
{
    if (const auto told = delegate())
        told->timelineWaveformGeneratorStateDidChange(*this, state);
}

QImage ZVKTimelineWaveformGenerator::waveformImageForChannelAtIndex(int index) const
{
    std::lock_guard lock(m_imagesLock);
    if (index < 0 || index >= int(m_images.size()))
        return {};
    return m_images[std::size_t(index)].copy();
}

// The mean over the channels, which draw() moves on one after another: with one of two at 0.10 and
// the other still at 0.05 it gives 0.075.
float ZVKTimelineWaveformGenerator::progress() const
{
    std::lock_guard lock(m_imagesLock);
    float sum = 0;
    for (float one : m_progress)
        sum += one;
    return m_progress.empty() ? 0 : sum / float(m_progress.size());
}

bool ZVKTimelineWaveformGenerator::start()
{
    // The file is read once, as a reader reads only once.
    if (m_running.load() || m_hasRead)
        return false;
    m_running.store(true);
    {
        std::lock_guard lock(m_imagesLock);
        std::fill(m_drawingX.begin(), m_drawingX.end(), 0.0);
        std::fill(m_progress.begin(), m_progress.end(), 0.0f);
    }
    const platform::MediaTime duration = m_asset->duration();
    if (!isValidRange(m_timeRange) || m_timeRange.start > duration || m_timeRange.end() > duration
        || m_timeRange.duration.seconds() < 1.0) {
        m_running.store(false);
        changeState(ZVKTimelineGeneratorStateFailed);
        return false;
    }
    m_hasRead = true;
    // Told before the thread exists, so Running comes ahead of any image update.
    changeState(ZVKTimelineGeneratorStateRunning);
    m_worker = std::thread([this] { run(); });
    return true;
}

bool ZVKTimelineWaveformGenerator::cancel()
{
    if (!m_running.load())
        return false;
    m_cancelled.store(true);
    // From a delegate on the worker itself the worker ends right after it.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
    m_running.store(false);
    changeState(ZVKTimelineGeneratorStateIdle);
    return true;
}

// Paints each channel's pending bars from where its last batch ended, then empties them. The lock
// covers only painting and copying; the delegate gets its own copy once the lock is released, so a
// slow delegate does not hold up other readers of the images.
void ZVKTimelineWaveformGenerator::draw(Pending& pending, float progress)
{
    for (std::size_t channel = 0; channel < pending.levels.size(); ++channel) {
        QImage image;
        {
            std::lock_guard lock(m_imagesLock);
            QPainter painter(&m_images[channel]);
            const double width = m_size.width, height = m_size.height;
            double x = m_drawingX[channel];
            for (const auto& [db, fraction] : pending.levels[channel]) {
                const double barWidth = width * fraction;
                // Linear from -60 dB to 0: at -30 dB a 40-pixel image gets 40 * (1 - 0.5) = 20.
                // Silence arrives as minus infinity and gets no bar; a level over 0 dB is clamped
                // to the full height.
                double barHeight = std::isfinite(db) ? height * (1.0 - double(db) / -60.0) : 0.0;
                barHeight = std::clamp(barHeight, 0.0, height);
                if (barHeight > 0)
                    painter.fillRect(QRectF(x, height - barHeight, barWidth, barHeight), m_color);
                x += barWidth;
            }
            painter.end();
            m_drawingX[channel] = x;
            m_progress[channel] = progress;
            image = m_images[channel].copy();
        }
        pending.levels[channel].clear();
        if (const auto told = delegate())
            told->timelineWaveformGeneratorDidUpdateWaveformImage(*this, image, int(channel), progress);
    }
}

void ZVKTimelineWaveformGenerator::run()
{
    const std::size_t channels = std::size_t(channelCount());
    const double total = m_timeRange.duration.seconds();
    Pending pending;
    pending.levels.resize(channels);
    if (m_timeRange.start.value != 0 && !m_reader->seekToTime(m_timeRange.start)) {
        m_running.store(false);
        changeState(ZVKTimelineGeneratorStateFailed);
        return;
    }
    // Levels are taken over half-second buffers; the last one may be shorter.
    const std::int64_t bufferFrames = std::max<std::int64_t>(1, std::int64_t(m_sampleRate / 2));
    const std::int64_t rangeFrames = std::llround(total * m_sampleRate);
    std::vector<float> block;
    std::int64_t blockFrames = 0, blockOffset = 0;
    std::vector<float> peaks(channels, 0.0f);
    std::int64_t inBuffer = 0, readFrames = 0;
    double threshold = 0, processed = 0, queued = 0;
    // One buffer's peaks join the pending bars; drawn once enough time is pending.
    const auto takeBuffer = [&](bool last) {
        // The first buffer settles the pace. Sixty seconds make 120 half-second buffers, more than
        // 20, so the threshold is 3 s and six bars are drawn at a time; 1.5 s make three, the
        // threshold stays 0 and bars are not batched.
        const double seconds = double(inBuffer) / m_sampleRate;
        if (threshold == 0 && std::ceil(total / seconds) > 20)
            threshold = total / 20;
        for (std::size_t c = 0; c < channels; ++c) {
            pending.levels[c].emplace_back(20.0f * std::log10(peaks[c]), seconds / total);
            peaks[c] = 0;
        }
        readFrames += inBuffer;
        inBuffer = 0;
        processed += seconds;
        queued += seconds;
        // The slack absorbs rounding in the summed seconds. The last buffer is left for the draw
        // after the loop, which reports exactly 1.
        if (queued >= threshold - 1e-9 && !last) {
            draw(pending, float(processed / total));
            queued = 0;
        }
    };
    while (readFrames < rangeFrames) {
        if (m_cancelled.load())
            return;
        if (blockOffset >= blockFrames) {
            blockOffset = 0;
            // False means an error or the end of the sound; at the end, the bars read so far are
            // still drawn and the run counts as finished.
            if (!m_reader->renderNextBlock(block, blockFrames)) {
                blockFrames = 0;
                if (m_reader->failed()) {
                    m_running.store(false);
                    changeState(ZVKTimelineGeneratorStateFailed);
                    return;
                }
                break;
            }
        }
        // Blocks need not line up with buffers: with blocks of 1024 frames and buffers of 4000,
        // the fourth block gives 928 frames to this buffer and 96 to the next.
        const std::int64_t take
            = std::min({ blockFrames - blockOffset, bufferFrames - inBuffer, rangeFrames - readFrames - inBuffer });
        const float* samples = block.data() + std::size_t(blockOffset) * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            float peak = peaks[c];
            for (std::int64_t i = 0; i < take; ++i)
                peak = std::max(peak, std::fabs(samples[std::size_t(i) * channels + c]));
            peaks[c] = peak;
        }
        blockOffset += take;
        inBuffer += take;
        if (inBuffer == bufferFrames || readFrames + inBuffer == rangeFrames)
            takeBuffer(readFrames + inBuffer == rangeFrames);
    }
    // Left over only when the sound ended inside a buffer, short of the range.
    if (inBuffer > 0)
        takeBuffer(true);
    if (m_cancelled.load())
        return;
    // Each buffer adds one entry to every channel, so the first channel speaks for all.
    if (!pending.levels.empty() && !pending.levels[0].empty())
        draw(pending, 1.0f);
    m_running.store(false);
    changeState(ZVKTimelineGeneratorStateFinished);
}

#include "ZVKTimelineWaveformGenerator.h"

#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "platform/engine/MediaDecoder.h"

#include <QPainter>

#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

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
    m_cancelled.store(true);
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
    else if (m_worker.joinable())
        m_worker.detach();
}

std::unique_ptr<ZVKTimelineWaveformGenerator> ZVKTimelineWaveformGenerator::create(
    const std::string& path, platform::MediaTimeRange timeRange, platform::Size outputSize, QColor waveformColor)
{
    const auto probe = platform::probeMedia(path);
    if (!probe || !probe->hasAudio || probe->audioSampleRate <= 0)
        return nullptr;
    AVFormatContext* format = nullptr;
    int channels = 0;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) == 0) {
        if (avformat_find_stream_info(format, nullptr) >= 0) {
            const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
            if (index >= 0)
                channels = format->streams[index]->codecpar->ch_layout.nb_channels;
        }
        avformat_close_input(&format);
    }
    if (channels <= 0)
        return nullptr;
    auto generator = std::make_unique<ZVKTimelineWaveformGenerator>(Private {});
    generator->m_path = path;
    generator->m_timeRange = timeRange;
    if (isValidRange(timeRange) && timeRange.duration.value == 0)
        generator->m_timeRange = { platform::MediaTime::zero(), ZVKAsset::assetWithPath(path)->duration() };
    generator->m_size = outputSize;
    generator->m_color = waveformColor.isValid() ? waveformColor : QColor(Qt::black);
    generator->m_sampleRate = probe->audioSampleRate;
    for (int i = 0; i < channels; ++i) {
        QImage image(
            int(std::ceil(outputSize.width)), int(std::ceil(outputSize.height)), QImage::Format_ARGB32_Premultiplied);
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
    const platform::MediaTime duration = ZVKAsset::assetWithPath(m_path)->duration();
    if (!isValidRange(m_timeRange) || m_timeRange.start > duration || m_timeRange.end() > duration
        || m_timeRange.duration.seconds() < 1.0) {
        m_running.store(false);
        changeState(ZVKTimelineGeneratorStateFailed);
        return false;
    }
    m_hasRead = true;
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
    const int channels = channelCount();
    const auto format
        = platform::makeLinearPcmFormat(m_sampleRate, std::uint32_t(channels), platform::PcmSampleType::float32, true);
    auto decoder = platform::AudioDecoder::open(m_path, format);
    const double total = m_timeRange.duration.seconds();
    Pending pending;
    pending.levels.resize(std::size_t(channels));
    if (!decoder || (m_timeRange.start.value != 0 && !decoder->seek(m_timeRange.start))) {
        m_running.store(false);
        changeState(ZVKTimelineGeneratorStateFailed);
        return;
    }
    // The reader hands out half-second buffers; the last one may be shorter.
    const std::size_t bufferFrames = std::size_t(m_sampleRate / 2);
    const std::size_t rangeFrames = std::size_t(std::llround(total * m_sampleRate));
    std::vector<std::vector<float>> buffer(static_cast<std::size_t>(channels));
    std::size_t readFrames = 0;
    double threshold = 0, processed = 0, queued = 0;
    bool ended = false;
    while (!ended) {
        // Fill one buffer; what the decoder gave beyond it stays for the next one.
        while (buffer[0].size() < bufferFrames && readFrames + buffer[0].size() < rangeFrames) {
            if (m_cancelled.load())
                return;
            const auto sample = decoder->nextSampleBuffer();
            if (!sample) {
                if (decoder->failed()) {
                    m_running.store(false);
                    changeState(ZVKTimelineGeneratorStateFailed);
                    return;
                }
                break;
            }
            const std::size_t frames = std::size_t(sample->numSamples());
            std::vector<float> interleaved(frames * std::size_t(channels));
            if (!sample->copyDataBytes(0, interleaved.size() * sizeof(float), interleaved.data()))
                continue;
            for (int c = 0; c < channels; ++c)
                for (std::size_t i = 0; i < frames; ++i)
                    buffer[std::size_t(c)].push_back(interleaved[i * std::size_t(channels) + std::size_t(c)]);
        }
        const std::size_t frames = std::min({ buffer[0].size(), bufferFrames, rangeFrames - readFrames });
        if (m_cancelled.load())
            return;
        if (frames == 0)
            break;
        readFrames += frames;
        ended = readFrames >= rangeFrames || frames < bufferFrames;
        const double seconds = double(frames) / m_sampleRate;
        if (threshold == 0 && std::ceil(total / seconds) > 20)
            threshold = total / 20;
        for (int c = 0; c < channels; ++c) {
            auto& samples = buffer[std::size_t(c)];
            float peak = 0;
            for (std::size_t i = 0; i < frames && i < samples.size(); ++i)
                peak = std::max(peak, std::fabs(samples[i]));
            const float db = 20.0f * std::log10(peak);
            pending.levels[std::size_t(c)].emplace_back(db, seconds / total);
            samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(std::min(frames, samples.size())));
        }
        processed += seconds;
        queued += seconds;
        if (queued >= threshold - 1e-9 && !ended) {
            draw(pending, float(processed / total));
            queued = 0;
        }
        if (m_cancelled.load())
            return;
    }
    if (!pending.levels.empty() && !pending.levels[0].empty())
        draw(pending, 1.0f);
    m_running.store(false);
    changeState(ZVKTimelineGeneratorStateFinished);
}

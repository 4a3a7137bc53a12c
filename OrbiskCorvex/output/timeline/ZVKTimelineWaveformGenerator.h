#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioMix.h"
#include "OrbiskCorvex/output/timeline/ZVKTimelineWaveformGeneratorDelegate.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"

#include <QColor>
#include <QImage>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Paints one image per audio channel of bars that follow the peak level (full height at 0 dB,
// none at -60 dB), reading the audio once on a worker thread: a long range in about twenty
// updates, a short one after every half-second buffer. The sound is every sound track of the
// asset (a file or an edit) through its tap in the audio mix given (without one, the asset's
// own), summed: an edit is drawn as it sounds without being exported first. Cancelling or
// releasing the generator stops the worker before its next buffer.
class ZVK_EXPORT ZVKTimelineWaveformGenerator {
    struct Private { };

public:
    ZVKTimelineWaveformGenerator(Private);
    ~ZVKTimelineWaveformGenerator();

    // Null without a sound track that can be read; the images have as many channels as the first
    // one with sound, which also gives the rate. A zero-length range covers the whole asset.
    static std::unique_ptr<ZVKTimelineWaveformGenerator> create(std::shared_ptr<ZVKAsset> asset,
        std::shared_ptr<ZVKAudioMix> audioMix, platform::MediaTimeRange timeRange, platform::Size outputSize,
        QColor waveformColor = Qt::black);

    // False while running or once it has read; a range outside the file or shorter than a
    // second fails (state 3).
    bool start();
    bool cancel();

    bool running() const { return m_running.load(); }
    int channelCount() const { return int(m_images.size()); }
    // Null for a channel it does not have.
    QImage waveformImageForChannelAtIndex(int index) const;
    float progress() const;
    platform::Size waveformImageSize() const { return m_size; }
    QColor waveformColor() const { return m_color; }
    void setDelegate(std::weak_ptr<ZVKTimelineWaveformGeneratorDelegate> delegate);

private:
    struct Pending {
        std::vector<std::vector<std::pair<float, double>>> levels; // per channel: dB, fraction
    };
    void run();
    void draw(Pending& pending, float progress);
    void changeState(ZVKTimelineGeneratorState state);
    std::shared_ptr<ZVKTimelineWaveformGeneratorDelegate> delegate() const;

    std::shared_ptr<ZVKAsset> m_asset;
    std::unique_ptr<ZVKAsset::SoundReader> m_reader;
    platform::MediaTimeRange m_timeRange;
    platform::Size m_size;
    QColor m_color;
    double m_sampleRate = 0;
    mutable std::recursive_mutex m_imagesLock;
    std::vector<QImage> m_images;
    std::vector<double> m_drawingX;
    std::vector<float> m_progress;
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_cancelled { false };
    bool m_hasRead = false;
    mutable std::mutex m_delegateLock;
    std::weak_ptr<ZVKTimelineWaveformGeneratorDelegate> m_delegate;
    std::thread m_worker;
};

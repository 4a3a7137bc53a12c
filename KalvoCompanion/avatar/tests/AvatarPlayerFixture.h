#pragma once

// A real avatar player over the tiny lip-sync model on a manual clock, recording what each tick did.

#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/SpeechBuffer.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "KalvoCompanion/avatar/tests/GatedSession.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "platform/core/ManualClock.h"
#include "platform/ml/ModelStore.h"
#include "testing/TempDir.h"

#include <QImage>
#include <QSize>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace testing_support {

// Every record a lip-synced frame, of the windows from the `first`-th on, one a tick.
inline void expectSpeakingFrom(const std::vector<kalvo::PlayerPresentation>& records, int64_t first)
{
    for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].kind, kalvo::PlayerPresentation::Kind::speaking) << k;
        EXPECT_EQ(records[k].samplePosition, 640 * (first + int64_t(k))) << k;
    }
}

inline platform::ml::ModelStore tinyModels()
{
    return platform::ml::ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" });
}

class AvatarPlayerTest : public TempDirTest {
protected:
    void SetUp() override { urls = writeLipSyncCache(path("cache"), 5); }
    void TearDown() override
    {
        openGates();
        player.reset();
    }

    void makePlayer(int64_t aheadLimit = kalvo::SpeechBuffer::defaultAheadLimit)
    {
        kalvo::AvatarPlayer::Options options;
        options.clock = clock;
        options.aheadLimit = aheadLimit;
        options.present = [this](const QImage& image) {
            std::lock_guard lock(mutex);
            lastImage = image;
            ++presented;
        };
        options.runStarted = [this](const kalvo::RunStartTrace& trace) {
            std::lock_guard lock(mutex);
            runStarts.push_back(trace);
        };
        if (targetSize.isValid())
            options.targetSize = [size = targetSize] { return size; };
        options.observe = [this](const kalvo::PlayerPresentation& p) {
            std::lock_guard lock(mutex);
            records.push_back(p);
        };
        options.playbackActivity = [this] { ++activity; };
        player = std::make_unique<kalvo::AvatarPlayer>(options);
    }

    // The tiny model on a session of its own, behind a gate of its own when `gated` is given.
    std::shared_ptr<kalvo::Wav2LipInference> tinyInference(
        platform::ml::SessionOptions options, std::shared_ptr<GatedSession>* gated = nullptr)
    {
        auto file = tinyModels().resolve(kalvo::originalModelName);
        EXPECT_TRUE(file.ok());
        auto session = platform::ml::open(file.value(), options);
        EXPECT_TRUE(session.ok());
        std::shared_ptr<platform::ml::InferenceSession> shared = std::move(session.value());
        if (gated) {
            *gated = std::make_shared<GatedSession>(shared);
            shared = *gated;
        }
        auto inference = kalvo::Wav2LipInference::create(path("cache/wav2lip"), shared, file.value().manifest, true);
        EXPECT_TRUE(inference.ok());
        return std::move(inference.value());
    }

    std::shared_ptr<kalvo::LipSyncMaterial> material(
        std::vector<int> cropForFrame = { 0, 1, 2, 3, 4 }, bool gated = false)
    {
        auto m = std::make_shared<kalvo::LipSyncMaterial>();
        m->folder = path("cache");
        m->inference = tinyInference(
            platform::ml::SessionOptions { .backend = platform::ml::Backend::OpenCvDnn }, gated ? &gate : nullptr);
        m->crops.assign(5, QRectF(10.5, 20.4, 95.6, 96.4));
        m->cropForFrame = std::move(cropForFrame);
        return m;
    }

    // Options of the sessions lanes run on: one thread each.
    static platform::ml::SessionOptions laneOptions()
    {
        return { .backend = platform::ml::Backend::Xnnpack, .threads = 1 };
    }

    // Lip-sync made on `laneCount` lanes besides the full session, every session the tiny model's
    // own with one thread; with `gated`, a frame waits for the test to open its session's gate
    // (`gate` for the full session, `laneGates[k]` for lane k).
    std::shared_ptr<kalvo::LipSyncMaterial> laneMaterial(int laneCount, bool gated = false)
    {
        auto m = std::make_shared<kalvo::LipSyncMaterial>();
        m->folder = path("cache");
        m->crops.assign(5, QRectF(10.5, 20.4, 95.6, 96.4));
        m->cropForFrame = { 0, 1, 2, 3, 4 };
        m->inference = tinyInference(laneOptions(), gated ? &gate : nullptr);
        laneGates.assign(size_t(laneCount), nullptr);
        for (int k = 0; k < laneCount; ++k)
            m->lanes.push_back(tinyInference(laneOptions(), gated ? &laneGates[size_t(k)] : nullptr));
        return m;
    }
    // Two cores' lip-sync whose full session makes a frame well within a tick (20 ms, 24 with its
    // margin) and whose lanes do not (60 ms, 68), started, the lanes' gates open (they only count
    // the frames each lane makes), and three seconds of an answer handed over.
    void startBridgingAnswer()
    {
        auto lipSync = laneMaterial(2, true);
        lipSync->secondsPerFrame = 0.02;
        lipSync->laneSecondsPerFrame = 0.06;
        start(lipSync);
        for (const auto& laneGate : laneGates)
            laneGate->open();
        appendDeliveries();
    }
    void openGates()
    {
        if (gate)
            gate->open();
        for (const auto& laneGate : laneGates) {
            if (laneGate)
                laneGate->open();
        }
    }

    // Frames shown, lip-sync ready, clock running, nothing recorded yet.
    void start(std::shared_ptr<kalvo::LipSyncMaterial> lipSync = nullptr)
    {
        makePlayer();
        player->setFrames(urls, path("cache"));
        if (lipSync)
            player->setLipSync(lipSync);
        player->setPaused(false);
        player->settle();
        clear();
    }

    void tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            clock->advance(std::chrono::milliseconds(40));
            player->settle();
        }
    }
    // Three seconds of an answer's audio in 100 ms deliveries, all handed over at once.
    void appendDeliveries()
    {
        const auto speech = speechSamples(1600 * 33);
        for (int k = 0; k < 33; ++k)
            player->appendAudio(std::span<const float>(speech).subspan(size_t(k) * 1600, 1600));
        player->state();
    }
    void append(size_t samples)
    {
        player->appendAudio(speechSamples(samples));
        player->settle();
    }
    // While the gate holds a frame, only the clock can be waited for.
    void tickClock(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            clock->advance(std::chrono::milliseconds(40));
            player->state();
        }
    }
    void resume()
    {
        player->setPaused(false);
        player->settle();
    }
    std::vector<kalvo::PlayerPresentation> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(records, {});
    }
    void clear() { taken(); }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    QStringList urls;
    std::unique_ptr<kalvo::AvatarPlayer> player;
    std::shared_ptr<GatedSession> gate;
    std::vector<std::shared_ptr<GatedSession>> laneGates;
    std::mutex mutex;
    std::vector<kalvo::PlayerPresentation> records;
    std::atomic<int> presented { 0 };
    QImage lastImage;
    QImage shownImage()
    {
        std::lock_guard lock(mutex);
        return lastImage;
    }
    std::vector<kalvo::RunStartTrace> runStarts;
    QSize targetSize; // none: frames decoded whole
    std::atomic<int> activity { 0 };
};

} // namespace testing_support

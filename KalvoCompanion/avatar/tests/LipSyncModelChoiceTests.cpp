#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "KalvoCompanion/avatar/tests/AvatarPlayerFixture.h"
#include "KalvoCompanion/avatar/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kalvo;
using testing_support::LogCapture;
using testing_support::tinyModels;

TEST(LipSyncModelChoice, AFrameIsSplitTwoWaysAtMost)
{
    // One frame split over every core of a big machine waits on the busiest of them.
    const std::pair<int, int> cases[] = { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 8, 2 }, { 64, 2 } };
    for (const auto& [cores, threads] : cases)
        EXPECT_EQ(lipSyncThreads(cores), threads) << cores << " cores";
    EXPECT_EQ(lipSyncSessionOptions({ .threads = 7 }).threads, 7); // a count given stays
    EXPECT_GE(lipSyncSessionOptions({}).threads, 1);
}

TEST(LipSyncModelChoice, HdOnlyAtTwentyFiveFramesASecondAndTheChoiceIsLoggedOnce)
{
    EXPECT_EQ(chooseLipSyncMode(0.039), VideoProcessingMode::wav2lipHD);
    EXPECT_EQ(chooseLipSyncMode(0.04), VideoProcessingMode::wav2lipHD);
    EXPECT_EQ(chooseLipSyncMode(0.041), VideoProcessingMode::wav2lip);
    EXPECT_EQ(chooseLipSyncMode(std::nullopt), VideoProcessingMode::wav2lip);

    resetLipSyncModelChoice();
    LogCapture log;
    const auto options = platform::ml::SessionOptions { .backend = platform::ml::Backend::OpenCvDnn };
    const auto choice = lipSyncModelChoice(tinyModels(), options);
    EXPECT_EQ(choice.mode, VideoProcessingMode::wav2lip);
    EXPECT_FALSE(choice.hdSecondsPerFrame);
    EXPECT_EQ(lipSyncModelChoice(tinyModels(), options).mode, VideoProcessingMode::wav2lip);
    EXPECT_EQ(log.count("Lip-sync model: original (no HD model"), 1) << log.text().toStdString();

    auto model = lipSyncModel(VideoProcessingMode::wav2lip, tinyModels(), options);
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(model.value().session, lipSyncModel(VideoProcessingMode::wav2lip, tinyModels(), options).value().session);
    EXPECT_FALSE(lipSyncModel(VideoProcessingMode::wav2lipHD, tinyModels(), options).ok());
    resetLipSyncModelChoice();
}

TEST(LipSyncModelChoice, ASingleThreadedLaneOnEveryCoreUpToFour)
{
    const struct {
        int cores;
        int lanes;
    } cases[] = {
        { 1, 0 }, // the full session makes every frame
        { 2, 2 }, { 3, 3 }, { 4, 4 }, // every core given makes frames
        { 16, 4 }, // each lane holds its own copy of the weights
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cores << " cores");
        EXPECT_EQ(lipSyncLaneThreads(c.cores), 1);
        EXPECT_EQ(lipSyncLanes(c.cores), c.lanes);
    }
}

TEST(LipSyncModelChoice, TheModelOnXnnpackGetsItsLanesAndOnOpenCvNone)
{
    const int cores = platform::ml::availableCores();
    if (cores < 2)
        GTEST_SKIP() << "lanes need two cores";
    resetLipSyncModelChoice();
    LogCapture log;
    auto fast = lipSyncModel(VideoProcessingMode::wav2lip, tinyModels(), { .backend = platform::ml::Backend::Xnnpack });
    ASSERT_TRUE(fast.ok()) << fast.error().message.toStdString();
    const auto& model = fast.value();
    // One on each core the process may use, up to four.
    ASSERT_GE(model.lanes.size(), 2u);
    EXPECT_EQ(int(model.lanes.size()), lipSyncLanes(cores));
    EXPECT_NE(model.lanes[0], model.lanes[1]);
    // With lanes of its own thread count the full session is one of them.
    EXPECT_EQ(model.lanes[0] == model.session, lipSyncLaneThreads(cores) == lipSyncThreads(cores));
    // The cores the full session's threads leave run lanes beside it (two of four).
    EXPECT_EQ(model.lanesBesideFull,
        model.lanesHaveFullThreads ? 0 : std::min(cores - lipSyncThreads(cores), int(model.lanes.size())));
    EXPECT_GT(model.laneSecondsPerFrame, 0);
    EXPECT_EQ(model.lanes[1]->backendName(), model.session->backendName());
    EXPECT_EQ(log.count(QStringLiteral("makes frames on %1 lanes side by side").arg(model.lanes.size())), 1)
        << log.text().toStdString();
    resetLipSyncModelChoice();

    auto plain
        = lipSyncModel(VideoProcessingMode::wav2lip, tinyModels(), { .backend = platform::ml::Backend::OpenCvDnn });
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(plain.value().lanes.empty());
    resetLipSyncModelChoice();
}

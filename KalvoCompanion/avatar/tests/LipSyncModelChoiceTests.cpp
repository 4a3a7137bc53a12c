#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "KalvoCompanion/avatar/tests/AvatarPlayerFixture.h"
#include "KalvoCompanion/avatar/tests/LogCapture.h"

#include <gtest/gtest.h>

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

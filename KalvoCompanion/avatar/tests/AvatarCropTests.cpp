/*
 * Checks the square cut around a face and the numbering of lip-sync crops over a run of frames, by
 * direct calls without a player.
 */
#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/avatar/FrameData.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace kalvo;

TEST(AvatarCropRect, FaceRectanglesGiveASquareAroundTheFace)
{
    const struct {
        const char* name;
        // Where both are given, the lip-sync rectangle wins. A detected face's y counts from the
        // bottom: its centre, 0.3 + 0.09, is 0.61 from the top, and half the side of 0.4 less
        // gives 0.41.
        std::optional<QRectF> wav2Lip, face;
        std::optional<QRectF> expected;
    } cases[] = {
        { "lip-sync rectangle", QRectF(0.4, 0.5, 0.2, 0.3), QRectF(0, 0, 1, 1), QRectF(0.25, 0.09, 0.5, 0.5) },
        { "detected face", {}, QRectF(0.4, 0.3, 0.2, 0.18), QRectF(0.3, 0.41, 0.4, 0.4) },
        { "side at most 1, top clamped, x kept", QRectF(0.2, 0.05, 0.5, 0.9), {}, QRectF(-0.05, 0, 1, 1) },
        { "bottom clamped", {}, QRectF(0.4, 0.0, 0.2, 0.18), QRectF(0.3, 0.6, 0.4, 0.4) },
        { "nothing known", {}, {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rect = avatarCropRect(c.wav2Lip, c.face);
        // A mismatch ends the test here, so past the next check both optionals hold a rectangle.
        ASSERT_EQ(rect.has_value(), c.expected.has_value());
        if (!rect)
            continue;
        EXPECT_NEAR(rect->x(), c.expected->x(), 1e-9);
        EXPECT_NEAR(rect->y(), c.expected->y(), 1e-9);
        EXPECT_NEAR(rect->width(), c.expected->width(), 1e-9);
        EXPECT_NEAR(rect->height(), c.expected->height(), 1e-9);
    }
}

TEST(AvatarCropNumbers, CropsBelongToTheFramesThatHaveThem)
{
    std::vector<FrameDataRef> frames;
    for (int n = 0; n < 6; ++n) {
        frames.push_back(std::make_shared<FrameData>(n));
        // Frames 2, 3 and 5 have this crop: the gap at 4 uses up no number, so frame 5 gets 2.
        frames.back()->hasValidWav2LipFrame = n >= 2 && n != 4;
        frames.back()->hasValidWav2LipHDFrame = n >= 1;
    }
    EXPECT_EQ(cropNumbers(frames, VideoProcessingMode::wav2lip), (std::vector<int> { -1, -1, 0, 1, -1, 2 }));
    EXPECT_EQ(cropNumbers(frames, VideoProcessingMode::wav2lipHD), (std::vector<int> { -1, 0, 1, 2, 3, 4 }));
}

/*
 * Checks the window of samples a speech buffer keeps around the read position. Positions count
 * samples from the start of the stream, 16000 to a second, and stay valid when older samples are
 * dropped. Appending returns how many samples did not fit.
 */
#include "KalvoCompanion/avatar/SpeechBuffer.h"

#include <gtest/gtest.h>

#include <vector>

using kalvo::SpeechBuffer;

TEST(SpeechBuffer, KeepsTwoSecondsBehindTheReadPositionAndDropsBeyond180Ahead)
{
    SpeechBuffer buffer;
    EXPECT_EQ(buffer.append(std::vector<float>(48000, 0.5f), 0), 0);
    buffer.trim(40000);
    // Two seconds are 32000 samples, so 40000 - 32000 = 8000 is the oldest one kept.
    EXPECT_EQ(buffer.begin(), 8000);
    EXPECT_EQ(buffer.end(), 48000);
    EXPECT_EQ(buffer.clampBackward(1000), 8000);
    EXPECT_EQ(buffer.clampBackward(60000), 60000);
    std::vector<float> window(4800);
    EXPECT_FALSE(buffer.copy(7999, window));
    EXPECT_TRUE(buffer.copy(8000, window));
    EXPECT_EQ(buffer.available(47000), 1000);
    EXPECT_EQ(buffer.available(90000), 0);

    // 181 s at once from position 40000: 180 s beyond it fit.
    SpeechBuffer ahead;
    EXPECT_EQ(ahead.appendZeros(181 * 16000, 0), 16000);
    EXPECT_EQ(ahead.end(), 180 * 16000);
    EXPECT_EQ(ahead.append(std::vector<float>(10, 1.0f), 0), 10);
    // Reading on to 640 moves the far limit by as much, so the ten samples refused at position 0
    // now fit.
    EXPECT_EQ(ahead.append(std::vector<float>(10, 1.0f), 640), 0);
}

TEST(SpeechBuffer, AnHourOfCallAudioStaysWithinTheBound)
{
    // Measured in allocated bytes, so spare capacity counts too; 36000 blocks of 1600 samples make
    // the hour.
    const size_t bound = size_t(SpeechBuffer::defaultBehindLimit + SpeechBuffer::defaultAheadLimit) * sizeof(float);
    const std::vector<float> block(1600, 0.25f);
    // Read in step with arrival, and never read at all (a player without lip-sync).
    for (const bool reading : { true, false }) {
        SCOPED_TRACE(reading);
        SpeechBuffer buffer;
        int64_t position = 0;
        for (int i = 0; i < 36000; ++i) {
            buffer.append(block, position);
            if (reading)
                position += 1600;
        }
        EXPECT_LE(buffer.capacityBytes(), bound);
        EXPECT_LE(buffer.end() - buffer.begin(), SpeechBuffer::defaultBehindLimit + SpeechBuffer::defaultAheadLimit);
    }
}

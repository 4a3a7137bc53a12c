/*
 * Sends coloured test pictures through the share output and has a separate receiver process read
 * them back. The receiver prints one line for a frame it has read, and the test compares those
 * lines with the surface ids and colours it sent. Sending and reading alternate: the test waits
 * for a frame's line before it appends the next one.
 */
#include "OrbiskCorvex/output/outputs/ZVKInterprocessShareOutput.h"
#include "ZVKOutputsTestSupport.h"
#include "testing/Peer.h"
#include "testing/WaitChecks.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Bytes lie in blue, green, red, alpha order. Rows are reached through bytesPerRow, since a buffer
// may pad its rows beyond width * 4 bytes.
platform::PixelBufferRef solid(int width, int height, uint8_t b, uint8_t g, uint8_t r)
{
    auto frame = platform::PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->baseAddress() + y * frame->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[x * 4] = b;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = r;
            row[x * 4 + 3] = 255;
        }
    }
    return frame;
}

// Lines the receiver printed so far.
QStringList receivedLines(testing_support::Peer& receiver)
{
    QStringList lines;
    for (const auto& line : receiver.output().split('\n')) {
        // Text that ends in a newline splits into one empty last piece, which must not count as a
        // frame.
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.trimmed());
    }
    return lines;
}

class ZVKInterprocessShareOutputTest : public ::testing::Test {
protected:
    void SetUp() override { useQtMainThreadAsEngineMainQueue(); }
    void TearDown() override { BDSetMainQueue(nullptr); }
    // The process id keeps test runs going on at the same time on separate channels.
    std::string channel = "test" + std::to_string(getpid());
};

TEST_F(ZVKInterprocessShareOutputTest, AnotherProcessOfTheUserReadsTheSharedFrames)
{
    EXPECT_EQ(ZVKInterprocessShareOutput::create("default")->channelNotificationName(),
        "com.orbisk.corvex.ZVKDefaultIPCChannel");

    testing_support::Peer receiver(QStringLiteral("sharedframes/receiver.py"), { QString::fromStdString(channel) });
    auto output = ZVKInterprocessShareOutput::create("share", channel);
    EXPECT_EQ(output->state(), ZVKOutputStateIdle) << "shares in every state";

    // Each frame is read before the next one: a new size replaces the segment.
    output->appendPixelBuffer(solid(64, 48, 10, 20, 30).get());
    const std::uint32_t first = output->currentSurfaceID();
    ASSERT_TRUE_WITHIN(receivedLines(receiver).size() == 1, 10000);
    output->appendPixelBuffer(solid(64, 48, 40, 50, 60).get());
    EXPECT_EQ(output->currentSurfaceID(), first) << "one surface per size";
    ASSERT_TRUE_WITHIN(receivedLines(receiver).size() == 2, 10000);
    // This picture has the current size but its own colour, so if it were shared, the receiver
    // could print a line for it and the exact count below would fail.
    output->setIsIgnoreAppendingBuffers(true);
    output->appendPixelBuffer(solid(64, 48, 1, 1, 1).get());
    output->setIsIgnoreAppendingBuffers(false);
    output->appendAudioBuffer(nullptr);
    output->appendPixelBuffer(solid(32, 16, 70, 80, 90).get());
    const std::uint32_t second = output->currentSurfaceID();
    EXPECT_NE(second, first);
    // Waiting for at least three lines lets a surplus line reach the exact check below, which then
    // prints what came in.
    ASSERT_TRUE_WITHIN(receivedLines(receiver).size() >= 3, 10000);

    const QStringList lines = receivedLines(receiver);
    ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    const auto expected = [](std::uint32_t id, const char* rest) { return "frame " + std::to_string(id) + " " + rest; };
    EXPECT_EQ(lines[0].toStdString(), expected(first, "64 48 10 20 30 255 own 600 uniform"));
    EXPECT_EQ(lines[1].toStdString(), expected(first, "64 48 40 50 60 255 own 600 uniform"));
    EXPECT_EQ(lines[2].toStdString(), expected(second, "32 16 70 80 90 255 own 600 uniform"));
}

} // namespace

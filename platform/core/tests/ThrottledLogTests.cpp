#include "platform/core/ManualClock.h"
#include "platform/core/ThrottledLog.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

QStringList* capturedLines = nullptr;

void capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (capturedLines)
        capturedLines->append(message);
}

class ThrottledLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        capturedLines = &lines;
        previous = qInstallMessageHandler(capture);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous);
        capturedLines = nullptr;
    }
    QStringList lines;
    QtMessageHandler previous = nullptr;
    platform::Logger logger { "ThrottledLogTest" };
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

} // namespace

// A flood of one kind writes its first line, then one line per interval with the count held back
// since the last; another kind is not held back by it; what is held at the end is written then.
TEST_F(ThrottledLogTest, AFloodWritesItsFirstLineThenACountPerInterval)
{
    using namespace std::chrono_literals;
    const auto error = platform::Logger::Level::error;
    {
        platform::ThrottledLog log(logger, 5s, clock);
        for (int i = 0; i < 20000; ++i)
            log.log("outsider", QStringLiteral("refused %1").arg(i), error);
        log.log("impostor", QStringLiteral("other kind"), error);
        EXPECT_EQ(lines, (QStringList { "refused 0", "other kind" }));

        clock->advance(4s);
        log.log("outsider", QStringLiteral("refused 20000"), error);
        EXPECT_EQ(lines.size(), 2) << "still within the interval of the first";
        clock->advance(1s);
        log.log("outsider", QStringLiteral("refused 20001"), error);
        ASSERT_EQ(lines.size(), 3);
        EXPECT_EQ(lines[2], "refused 20001 (and 20000 more like it in the last 5 s)");

        // A quiet spell longer than the interval: the next line is written as it is.
        clock->advance(60s);
        log.log("outsider", QStringLiteral("alone"), error);
        ASSERT_EQ(lines.size(), 4);
        EXPECT_EQ(lines[3], "alone");

        log.log("outsider", QStringLiteral("held 1"), error);
        log.log("outsider", QStringLiteral("held 2"), error);
        log.log("outsider", QStringLiteral("held 3"), error);
        clock->advance(2s);
    }
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[4], "held 3 (and 2 more like it in the last 2 s)");
}

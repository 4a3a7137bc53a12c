/*
 * Checks what the platform logger hands to Qt's logging: the category name, the text and which
 * levels the filter rules let through. The fixture installs a Qt message handler that appends each
 * message as type|category|text to a list owned by the running test, then restores the old handler
 * and empty filter rules. The handler is a plain function, so it reaches that list through a
 * file-level pointer.
 */
#include "platform/core/Logger.h"

#include <QLoggingCategory>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

QStringList* capturedLines = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (capturedLines)
        capturedLines->append(
            QStringLiteral("%1|%2|%3").arg(int(type)).arg(QString::fromUtf8(context.category), message));
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the handler goes in, so the first captured message already has a list.
        capturedLines = &lines;
        previous = qInstallMessageHandler(capture);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous);
        capturedLines = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    QStringList lines;
    QtMessageHandler previous = nullptr;
};

} // namespace

TEST_F(LoggerTest, CategoryIsBundleIdentifierDotTypeName)
{
    platform::Logger logger("WindowManager");
    EXPECT_STREQ(logger.category().categoryName(), "com.orbisk.pardilune.WindowManager");
    logger.logInfo(QStringLiteral("hello"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], QStringLiteral("%1|com.orbisk.pardilune.WindowManager|hello").arg(int(QtInfoMsg)));
}

TEST_F(LoggerTest, DebugIsOffUntilEnabledAndFaultsAlwaysWritten)
{
    platform::Logger logger("StatusBarMenu");
    logger.logDebug(QStringLiteral("quiet"));
    EXPECT_TRUE(lines.isEmpty());

    QLoggingCategory::setFilterRules(QStringLiteral("com.orbisk.*.debug=true"));
    logger.logDebug(QStringLiteral("loud"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith("|loud"));

    // This rule switches off errors too, so the count rises only from 1 to 2: the fault gets past
    // the filter.
    QLoggingCategory::setFilterRules(QStringLiteral("com.orbisk.*=false"));
    logger.logError(QStringLiteral("dropped"));
    logger.logFault(QStringLiteral("kept"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith("FAULT: kept"));
}

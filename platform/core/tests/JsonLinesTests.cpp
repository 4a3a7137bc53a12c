#include "platform/core/JsonLines.h"

#include <gtest/gtest.h>

using platform::json::Json;
using platform::json::LineReader;

TEST(JsonLines, ObjectsArriveWholeWhateverTheReadsAndOtherLinesAreSkipped)
{
    const QByteArray stream = platform::json::line({ { "show", { { "page", "a b" } } } })
        + "Qt: a warning printed by the process\n[1, 2]\n" + platform::json::line({ { "close", true } });
    // Byte by byte, in two halves and in one read: the same two messages.
    for (const qsizetype chunk : { qsizetype(1), stream.size() / 2 + 1, stream.size() }) {
        SCOPED_TRACE(chunk);
        LineReader reader;
        std::vector<Json> messages;
        for (qsizetype at = 0; at < stream.size(); at += chunk) {
            for (auto& message : reader.read(stream.mid(at, chunk)))
                messages.push_back(std::move(message));
        }
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["show"]["page"], "a b");
        EXPECT_TRUE(messages[1].contains("close"));
    }
}

TEST(JsonLines, ALineLongerThanTheBoundIsDroppedToItsEnd)
{
    LineReader reader(16);
    // The overlong line's tail, once the bound dropped its start, is a valid object of its own:
    // it must not count as a message.
    EXPECT_TRUE(reader.read(QByteArray(40, ' ')).empty());
    EXPECT_TRUE(reader.read("{\"close\":1}").empty());
    const auto messages = reader.read("\n{\"show\":{}}\n");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].contains("show"));
}

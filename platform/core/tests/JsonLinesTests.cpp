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

// The bound holds for every line however the reads cut it; an overlong line is dropped whole
// and the next line is read as usual.
TEST(JsonLines, TheBoundHoldsForEveryLineWhateverTheReads)
{
    const QByteArray close = "{\"close\":1}"; // 11 bytes
    const QByteArray show = "{\"show\":{}}\n";
    const QByteArray overlong = "{\"close\":\"" + QByteArray(20, 'x') + "\"}"; // 32 bytes, a valid object
    const struct {
        const char* name;
        std::vector<QByteArray> reads;
        std::vector<std::string> keys; // of the messages taken, in order
        qsizetype dropped;
    } cases[] = {
        { "at the bound", { QByteArray(5, ' ') + close + "\n" + show }, { "close", "show" }, 0 },
        { "whole in one read", { overlong + "\n" + show }, { "show" }, 1 },
        { "whole with messages around it", { show + overlong + "\n" + show }, { "show", "show" }, 1 },
        { "over two reads, each within the bound", { overlong.left(12), overlong.mid(12) + "\n" + show }, { "show" },
            1 },
        { "over two reads, the newline alone", { overlong, "\n" + show }, { "show" }, 1 },
        { "byte by byte", {}, { "show" }, 1 },
        { "two in a row", { overlong + "\n" + overlong + "\n" + show }, { "show" }, 2 },
        { "empty and other lines", { QByteArray(5000, '\n') + "Qt: warning\n\r\n[1]\n" + show + "\n\n" }, { "show" },
            0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QByteArray> reads = c.reads;
        if (reads.empty()) {
            const QByteArray all = overlong + "\n" + show;
            for (const char byte : all)
                reads.push_back(QByteArray(1, byte));
        }
        LineReader reader(16);
        std::vector<std::string> keys;
        for (const auto& bytes : reads) {
            for (const auto& message : reader.read(bytes))
                keys.push_back(message.begin().key());
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(reader.droppedLineCount(), c.dropped);
    }
}

TEST(JsonLines, ClearingStartsAFreshLineEvenInsideAnOverlongOne)
{
    LineReader reader(16);
    EXPECT_TRUE(reader.read(QByteArray(40, ' ')).empty());
    reader.clear();
    const auto messages = reader.read("{\"show\":{}}\n");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].contains("show"));
}

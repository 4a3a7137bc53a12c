/*
 * Checks how HttpReplyHead reads a reply's status line and fields, decides on the body's framing
 * and stops at the blank line. Each table entry is read twice, in one call and byte by byte
 * through readByteByByte, and both heads must agree with the expected outcome. A head ends up
 * complete, refused with a failure text, or waiting for more bytes. The second test holds the
 * total size to HttpReplyHead::maximumBytes, with interim answers counted in.
 */
#include "platform/net/HttpReplyHead.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

using platform::HttpReplyHead;

namespace {

// Waiting means that all bytes given were read and the head is neither complete nor failed.
enum class Outcome { complete, refused, waiting };

// The head read one byte at a time, as a slow socket hands it over.
HttpReplyHead readByteByByte(QByteArrayView bytes)
{
    HttpReplyHead head;
    // Stops by itself at the end of the head or at a failure, so bytesTaken() shows where that
    // happened. The byte after a complete head is never offered.
    for (qsizetype i = 0; i < bytes.size() && !head.isComplete() && !head.failure(); ++i)
        head.feed(bytes.sliced(i, 1));
    return head;
}

QByteArray filler(qsizetype size)
{
    return QByteArray(size, 'f');
}

} // namespace

TEST(HttpReplyHead, ReadsStatusFieldsAndFramingAndLeavesTheBody)
{
    struct Case {
        const char* name;
        QByteArray head;
        Outcome outcome;
        int status = 0;
        // -1 stands for no length to go by: none was sent, or chunked framing takes its place.
        qint64 length = -1;
        bool chunked = false;
        // A field to look up and its expected value (nothing: absent).
        const char* field = nullptr;
        // Looked at only when a field is named; an empty optional then demands that the field is
        // absent.
        std::optional<QByteArray> value = std::nullopt;
    };
    // Lengths are compared as numbers, so 5 and 005 agree while 5 and 6 are refused.
    // 9223372036854775807 is the largest qint64, and one more is refused. Chunked framing outranks
    // any length, even the unreadable "x", but it must be the last coding, occur once and have no
    // coding besides identity before it. A 204 or 304 has a length of 0 although 100 is announced.
    // Folded lines join the field before them with a single blank, so a length folded into X-Note
    // does not count as a length.
    const Case cases[] = {
        { "plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: video/mp4\r\n\r\n", Outcome::complete, 200, 5,
            false, "content-type", "video/mp4" },
        { "bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\n", Outcome::complete, 200, 5 },
        { "a bare line feed before the blank line's CRLF", "HTTP/1.0 200 OK\n\r\n", Outcome::complete, 200 },
        { "no reason", "HTTP/1.1 200\r\n\r\n", Outcome::complete, 200 },
        { "redirect", "HTTP/1.1 302 Found\r\nLocation: /videos/next.mp4\r\nContent-Length: 0\r\n\r\n",
            Outcome::complete, 302, 0, false, "Location", "/videos/next.mp4" },
        { "interim answers are dropped",
            "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
            Outcome::complete, 200, 3, false, "X-Interim", std::nullopt },
        { "no blank line yet", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Outcome::waiting },
        { "a line without its line feed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", Outcome::waiting },
        { "not HTTP", "ICY 200 OK\r\n\r\n", Outcome::refused },
        { "HTTP/2", "HTTP/2 200\r\n\r\n", Outcome::refused },
        { "a version not 1.x", "HTTP/1.1x 200 OK\r\n\r\n", Outcome::refused },
        { "a signed status", "HTTP/1.1 +20 OK\r\n\r\n", Outcome::refused },
        { "four status digits", "HTTP/1.1 2000 OK\r\n\r\n", Outcome::refused },
        { "a status below 100", "HTTP/1.1 099 Odd\r\n\r\n", Outcome::refused },
        { "a folded field", "HTTP/1.1 200 OK\r\nX-Note: a\r\n  b\r\n\tc\r\nContent-Length: 2\r\n\r\n",
            Outcome::complete, 200, 2, false, "X-Note", "a b c" },
        { "a length folded into another field", "HTTP/1.1 200 OK\r\nX-Note: a\r\n Content-Length: 7\r\n\r\n",
            Outcome::complete, 200, -1, false, "X-Note", "a Content-Length: 7" },
        { "a folded line before any field", "HTTP/1.1 200 OK\r\n Content-Length: 7\r\n\r\n", Outcome::complete, 200, -1,
            false, "Content-Length", std::nullopt },
        { "lines without a colon are dropped", "HTTP/1.1 200 OK\r\nnonsense\r\n: empty\r\nContent-Length: 1\r\n\r\n",
            Outcome::complete, 200, 1 },
        { "two lengths that agree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 005\r\n\r\n",
            Outcome::complete, 200, 5 },
        { "two lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
            Outcome::refused },
        { "a length list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", Outcome::refused },
        { "a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", Outcome::refused },
        { "a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Outcome::refused },
        { "a hex length", "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", Outcome::refused },
        { "an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", Outcome::refused },
        { "a length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", Outcome::refused },
        { "the largest length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", Outcome::complete,
            200, std::numeric_limits<qint64>::max() },
        { "chunked beside a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n",
            Outcome::complete, 200, -1, true },
        { "chunked beside a broken length",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: x\r\n\r\n", Outcome::complete, 200, -1,
            true },
        { "chunked over two fields with identity",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: , chunked\r\n\r\n", Outcome::complete,
            200, -1, true },
        { "a coding left on the chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
            Outcome::refused },
        { "chunked before another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
            Outcome::refused },
        { "chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", Outcome::refused },
        { "a coding that only contains chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\n\r\n",
            Outcome::refused },
        { "no content announces a length", "HTTP/1.1 204 No Content\r\nContent-Length: 100\r\n\r\n", Outcome::complete,
            204, 0 },
        { "not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", Outcome::complete, 304, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What follows the head stays where it is.
        const QByteArray bytes = c.head + "BODY\r\n\r\n";
        HttpReplyHead whole;
        const qsizetype taken = whole.feed(c.outcome == Outcome::waiting ? c.head : bytes);
        const HttpReplyHead pieced = readByteByByte(c.outcome == Outcome::waiting ? c.head : bytes);
        // The list needs elements of one type. as_const makes the first pointer one to a const
        // head, like the second.
        for (const HttpReplyHead* head : { &std::as_const(whole), &pieced }) {
            EXPECT_EQ(head->isComplete(), c.outcome == Outcome::complete);
            EXPECT_EQ(head->failure().has_value(), c.outcome == Outcome::refused)
                << head->failure().value_or(QString()).toStdString();
            // A refused head has no values worth checking, and where it stopped is left open.
            if (c.outcome == Outcome::refused)
                continue;
            // The count covers interim answers as well as the final head. In a waiting case it
            // includes a line still without its line feed, so bytes are taken as they come and
            // need not be offered again.
            EXPECT_EQ(head->bytesTaken(), c.head.size());
            if (c.outcome == Outcome::waiting)
                continue;
            EXPECT_EQ(head->statusCode(), c.status);
            EXPECT_EQ(head->contentLength(), c.length);
            EXPECT_EQ(head->isChunked(), c.chunked);
            // The names in the table differ in case from those in the head, as "content-type"
            // does, so the lookup must ignore case.
            if (c.field) {
                EXPECT_EQ(head->field(c.field), c.value);
            }
        }
        if (c.outcome == Outcome::complete) {
            // The count returned tells the caller where the body starts in its own buffer.
            EXPECT_EQ(taken, c.head.size());
            EXPECT_EQ(whole.feed(bytes.sliced(taken)), 0) << "a whole head takes no more";
        }
    }
}

TEST(HttpReplyHead, IsBoundedInterimAnswersIncluded)
{
    const QByteArray start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const QByteArray end = "\r\n\r\n";
    // The filler that makes the head exactly as long as allowed: with the bound of 65536, the 24
    // bytes of start and the 4 of end leave 65508.
    const qsizetype pad = HttpReplyHead::maximumBytes - start.size() - end.size();

    HttpReplyHead atTheBound;
    // A head may fill the bound to the last byte, and the "BODY" behind it is neither taken nor a
    // reason to refuse.
    EXPECT_EQ(atTheBound.feed(start + filler(pad) + end + "BODY"), HttpReplyHead::maximumBytes);
    EXPECT_TRUE(atTheBound.isComplete());

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // In the third case each head is about half the bound and would pass alone, but 32802 + 32796
    // = 65598 bytes are too many. The last case has 10,000 answers of 27 bytes. Without a common
    // count for all of them, a server could keep the reader busy forever with small valid heads.
    const Case refused[] = {
        { "one byte past the bound", start + filler(pad + 1) + end },
        { "a line that never ends", start + filler(4 * HttpReplyHead::maximumBytes) },
        { "interim answers and the head, past the bound together",
            "HTTP/1.1 100 Continue\r\nX-Pad: " + filler(HttpReplyHead::maximumBytes / 2) + end + start
                + filler(HttpReplyHead::maximumBytes / 2) + end },
        { "endless interim answers", QByteArray("HTTP/1.1 102 Processing\r\n\r\n").repeated(10'000) },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        HttpReplyHead whole;
        // The failure comes when the bound is reached without a complete head, and not only at the
        // end of a line. That is what stops the line without an end.
        EXPECT_EQ(whole.feed(c.bytes), HttpReplyHead::maximumBytes) << "no byte past the bound is taken";
        const HttpReplyHead pieced = readByteByByte(c.bytes);
        for (const HttpReplyHead* head : { &std::as_const(whole), &pieced }) {
            EXPECT_FALSE(head->isComplete());
            // Ends the test when there is no failure, as its text is dereferenced next.
            ASSERT_TRUE(head->failure());
            // The number is written out here, so a change of maximumBytes has to be made in this
            // text as well.
            EXPECT_TRUE(head->failure()->contains("longer than 65536 bytes")) << head->failure()->toStdString();
            EXPECT_EQ(head->bytesTaken(), HttpReplyHead::maximumBytes);
        }
    }
}

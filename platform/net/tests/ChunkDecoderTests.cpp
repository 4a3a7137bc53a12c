/*
 * Feeds ChunkDecoder encoded bodies, at once and in small pieces, and checks what it decodes, what
 * it refuses and how many bytes it takes. The decode helper plays both socket and consumer: it
 * offers the bytes not yet taken, drains the decoded data and goes on until the decoder finishes,
 * fails or runs out of input. The tests compare its record of the run with tables of cases, so a
 * framing rule is checked wherever the input happens to be split. The end of the second test calls
 * feed directly to pin down its counts when room is short.
 */
#include "platform/net/ChunkDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

using platform::ChunkDecoder;

namespace {

// A run is waiting when all its bytes were offered and the decoder reports neither an end nor a
// failure.
enum class Outcome { finished, refused, waiting };

struct Decoded {
    qsizetype taken = 0;
    QByteArray body;
    bool finished = false;
    std::optional<QString> failure;
    // The data bytes the open chunk still lacks when the run stops, so 0 between chunks.
    qint64 left = 0;
};

// The bytes arriving `piece` at a time, with the decoded data drained whenever `room` is used up;
// the bytes the decoder leaves are offered again, as a socket keeps them.
Decoded decode(QByteArrayView bytes, qsizetype piece, qint64 room)
{
    ChunkDecoder decoder;
    Decoded run;
    QByteArray buffer;
    qsizetype arrived = 0;
    // The first pass offers an empty view, since nothing has arrived yet; the decoder has to cope
    // with that. The piece must be positive, or the loop would never reach the end of the bytes.
    while (true) {
        // Only the bytes from the first untaken one up to the last arrived one are offered. The
        // count returned moves that start forward, so it may not exceed what was offered, or the
        // next slice would be out of range.
        run.taken += decoder.feed(bytes.sliced(run.taken, arrived - run.taken), room - buffer.size(), buffer);
        EXPECT_LE(buffer.size(), room);
        EXPECT_LE(decoder.pendingLineBytes(), ChunkDecoder::maximumLineBytes);
        if (decoder.isFinished() || decoder.failure())
            break;
        // Decoded data may mean that the decoder stopped for lack of room, so it is called again
        // with an empty buffer before more bytes arrive. Only a call that yields no data lets the
        // input advance.
        if (!buffer.isEmpty()) {
            run.body += std::exchange(buffer, {});
            continue;
        }
        if (arrived == bytes.size())
            break;
        arrived = std::min(bytes.size(), arrived + piece);
    }
    // The loop leaves at once on an end or a failure, so data decoded by that last call is still
    // in the buffer.
    run.body += buffer;
    run.finished = decoder.isFinished();
    run.failure = decoder.failure();
    run.left = decoder.chunkLeft();
    EXPECT_EQ(decoder.decodedBytes(), run.body.size());
    return run;
}

QByteArray filler(qsizetype size)
{
    return QByteArray(size, 'f');
}

} // namespace

TEST(ChunkDecoder, DecodesChunksAndRefusesMalformedFraming)
{
    // Serves as a room that is never used up and as the largest chunk size: 7fffffffffffffff with
    // two bytes of data read leaves this value minus 2.
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    struct Case {
        const char* name;
        QByteArray bytes;
        Outcome outcome;
        QByteArray body = {};
        qint64 left = 0;
    };
    // The body is also given for refused input: "5\r\nhelloX" must deliver "hello" before the X in
    // place of a line end is refused. Where data is still due, the last number is the rest: size a
    // is 10, five bytes came, 5 are left.
    const Case cases[] = {
        { "plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Outcome::finished, "hello world" },
        { "extensions and trailer fields",
            "5;name=value;flag\r\nhello\r\n6 ; q=\"a;b\"\r\n world\r\n0;last\r\nExpires: never\r\nX-Sum: 1\r\n\r\n",
            Outcome::finished, "hello world" },
        { "bare line feeds", "5\nhello\n0\n\n", Outcome::finished, "hello" },
        { "hex of either case and leading zeros", "000A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0000\r\n\r\n",
            Outcome::finished, "0123456789abcdefghijk" },
        { "more leading zeros than 64 bits hold", "00000000000000000000005\r\nhello\r\n0\r\n\r\n", Outcome::finished,
            "hello" },
        { "blanks around the size", " \t5 \r\nhello\r\n0\t\r\n\r\n", Outcome::finished, "hello" },
        { "no last chunk yet", "5\r\nhello\r\n", Outcome::waiting, "hello" },
        { "a chunk's data still coming", "a\r\nhello", Outcome::waiting, "hello", 5 },
        { "a trailer without its blank line", "0\r\nX-Sum: 1\r\n", Outcome::waiting },
        { "the largest size", "7fffffffffffffff\r\nab", Outcome::waiting, "ab", largest - 2 },
        { "a size past 64 bits", "8000000000000000\r\n", Outcome::refused },
        { "seventeen hex digits", "10000000000000000\r\n", Outcome::refused },
        { "0x", "0x5\r\nhello\r\n0\r\n\r\n", Outcome::refused },
        { "a plus sign", "+5\r\nhello\r\n0\r\n\r\n", Outcome::refused },
        { "a minus sign", "-0\r\n\r\n", Outcome::refused },
        { "an empty size line", "\r\nhello\r\n", Outcome::refused },
        { "an extension without a size", ";ext\r\n", Outcome::refused },
        { "a blank inside the size", "1 0\r\n", Outcome::refused },
        { "data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", Outcome::refused, "hello" },
        { "no line end after the data", "5\r\nhello0\r\n\r\n", Outcome::refused, "hello" },
        { "two carriage returns after the data", "5\r\nhello\r\r\n0\r\n\r\n", Outcome::refused, "hello" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What follows the last chunk stays where it is.
        const QByteArray bytes = c.outcome == Outcome::finished ? c.bytes + "HTTP/1.1 200 OK\r\n" : c.bytes;
        for (const Decoded& run : { decode(bytes, bytes.size(), largest), decode(bytes, 1, 2) }) {
            EXPECT_EQ(run.finished, c.outcome == Outcome::finished);
            EXPECT_EQ(run.failure.has_value(), c.outcome == Outcome::refused)
                << run.failure.value_or(QString()).toStdString();
            EXPECT_EQ(run.body, c.body);
            // After a refusal the number of bytes taken is not fixed, as it may depend on how the
            // input was split.
            if (c.outcome == Outcome::refused)
                continue;
            EXPECT_EQ(run.taken, c.bytes.size());
            EXPECT_EQ(run.left, c.left);
        }
    }
}

TEST(ChunkDecoder, LinesTrailersAndDataAreBounded)
{
    // The bound counts a line up to its line feed, which is left out: 2 bytes of "5;", line - 3 of
    // filler and the carriage return make exactly the bound.
    constexpr qsizetype line = ChunkDecoder::maximumLineBytes;
    // "5;" and an extension up to the bound, the carriage return included.
    const QByteArray longest = "5;" + filler(line - 3) + "\r\n";
    const Decoded atTheBound = decode(longest + "hello\r\n0\r\n\r\n", 1000, 1 << 20);
    EXPECT_TRUE(atTheBound.finished);
    EXPECT_EQ(atTheBound.body, "hello");

    struct Case {
        const char* name;
        QByteArray bytes;
        // The most the decoder may take before it refuses.
        qsizetype most;
    };
    // 7 + 1000 + 2 = 1009 bytes, each line well inside the line bound. A hundred of them, 100,900
    // bytes, have to exceed maximumTrailerBytes for the case below to be refused.
    const QByteArray trailerLine = "X-Pad: " + filler(1000) + "\r\n";
    // An overlong line must be refused by its first byte past the bound, hence line + 1, with 3
    // more for a leading "0\r\n". The trailer's total may be overrun by one whole line, since the
    // excess may be noticed only when that line ends.
    const Case refused[] = {
        { "a size line one byte too long", "5;" + filler(line - 2) + "\r\nhello\r\n0\r\n\r\n", line + 1 },
        { "a size line that never ends", "5;" + filler(1 << 20), line + 1 },
        { "a trailer line too long", "0\r\nX-Pad: " + filler(line) + "\r\n\r\n", 3 + line + 1 },
        { "a trailer past its bound", "0\r\n" + trailerLine.repeated(100) + "\r\n",
            3 + ChunkDecoder::maximumTrailerBytes + trailerLine.size() },
        { "an endless trailer", "0\r\n" + QByteArray("X: y\r\n").repeated(100'000),
            3 + ChunkDecoder::maximumTrailerBytes + 6 },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        for (const Decoded& run : { decode(c.bytes, c.bytes.size(), 1 << 20), decode(c.bytes, 7, 3) }) {
            EXPECT_FALSE(run.finished);
            EXPECT_TRUE(run.failure);
            EXPECT_LE(run.taken, c.most);
        }
    }

    // Data never goes past the room it is given: the rest waits for the next call.
    ChunkDecoder decoder;
    QByteArray body;
    const QByteArray bytes = "10\r\n0123456789abcdef\r\n0\r\n\r\n";
    // Size 10 is hexadecimal, so the chunk has 16 bytes. The call takes the 4 bytes of the size
    // line and the 5 that fit, which leaves 11.
    EXPECT_EQ(decoder.feed(bytes, 5, body), 4 + 5);
    EXPECT_EQ(body, "01234");
    EXPECT_EQ(decoder.chunkLeft(), 11);
    EXPECT_EQ(decoder.feed(bytes.sliced(9), 0, body), 0);
    // The remaining 18 bytes are 11 of data, the chunk's line end, "0\r\n" and the blank line. The
    // data is appended to what the body already holds.
    EXPECT_EQ(decoder.feed(bytes.sliced(9), 100, body), bytes.size() - 9);
    EXPECT_EQ(body, "0123456789abcdef");
    EXPECT_TRUE(decoder.isFinished());
    EXPECT_EQ(decoder.feed(bytes, 100, body), 0) << "a finished body takes no more";
}

// A reply as it comes off a socket: its head, then its body as chunks (the whole input as chunks
// when the head is not whole or not chunked), each read once all at once and once in pieces, with
// the bytes not taken offered again as a socket keeps them. Both readings must agree, and the
// bounds must hold. The first four bytes pick the pieces and the room for decoded data; the rest
// is the reply.
#include "platform/net/ChunkDecoder.h"
#include "platform/net/HttpReplyHead.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

using platform::ChunkDecoder;
using platform::HttpReplyHead;

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Piece lengths of 1 to `longest` bytes, drawn from a seed.
class Pieces {
public:
    Pieces(uint32_t seed, qsizetype longest)
        : m_state(seed * 2654435761u + 1)
        , m_longest(longest)
    {
    }

    qsizetype next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return 1 + qsizetype(m_state % uint32_t(m_longest));
    }

private:
    uint32_t m_state;
    qsizetype m_longest;
};

void checkHead(const HttpReplyHead& head, QByteArrayView reply)
{
    check(head.bytesTaken() >= 0 && head.bytesTaken() <= reply.size());
    check(head.bytesTaken() <= HttpReplyHead::maximumBytes);
    check(!(head.isComplete() && head.failure()));
    if (head.failure())
        check(head.bytesTaken() == HttpReplyHead::maximumBytes || reply.first(head.bytesTaken()).endsWith('\n'));
    for (const auto& [name, value] : head.fields()) {
        check(!name.isEmpty() && !name.contains('\n') && !value.contains('\n'));
        check(name.size() + value.size() < head.bytesTaken());
    }
    if (!head.isComplete())
        return;
    const QByteArrayView taken = reply.first(head.bytesTaken());
    check(taken.endsWith("\n\n") || taken.endsWith("\n\r\n"));
    check(head.statusCode() >= 200 && head.statusCode() <= 999);
    check(head.contentLength() >= -1);
    if (head.isChunked()) {
        check(head.contentLength() == -1);
        return;
    }
    if (head.statusCode() == 204 || head.statusCode() == 304) {
        check(head.contentLength() == 0);
        return;
    }
    // A length is what every length field announces, and only that.
    bool announced = false;
    for (const auto& [name, value] : head.fields()) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        announced = true;
        QByteArrayView digits = value;
        while (digits.size() > 1 && digits.front() == '0')
            digits = digits.sliced(1);
        check(head.contentLength() >= 0 && digits == QByteArray::number(head.contentLength()));
    }
    check(announced == (head.contentLength() >= 0));
}

void checkSameHead(const HttpReplyHead& a, const HttpReplyHead& b)
{
    check(a.bytesTaken() == b.bytesTaken() && a.isComplete() == b.isComplete() && a.failure() == b.failure());
    check(a.statusCode() == b.statusCode() && a.fields() == b.fields());
    check(a.contentLength() == b.contentLength() && a.isChunked() == b.isChunked());
}

HttpReplyHead readHeadInPieces(QByteArrayView reply, Pieces& pieces)
{
    HttpReplyHead head;
    qsizetype start = 0; // the first byte not taken
    qsizetype arrived = 0;
    while (arrived < reply.size() && !head.isComplete() && !head.failure()) {
        arrived += std::min(pieces.next(), reply.size() - arrived);
        const qsizetype taken = head.feed(reply.sliced(start, arrived - start));
        check(taken >= 0 && start + taken <= arrived);
        start += taken;
        check(head.bytesTaken() == start);
    }
    return head;
}

// The chunks read the plain way, all at once, from what the decoder took to finish: their sizes
// announce exactly the data it gave.
void checkFinishedBody(QByteArrayView taken, const QByteArray& decoded)
{
    qsizetype at = 0;
    const auto line = [&] {
        const qsizetype end = taken.indexOf('\n', at);
        check(end >= 0);
        QByteArrayView text = taken.sliced(at, end - at);
        at = end + 1;
        return text.endsWith('\r') ? text.chopped(1) : text;
    };
    QByteArray body;
    while (true) {
        const QByteArrayView sizeLine = line().trimmed();
        uint64_t size = 0;
        const auto [end, error] = std::from_chars(sizeLine.begin(), sizeLine.end(), size, 16);
        check(error == std::errc() && end != sizeLine.begin());
        check(size <= uint64_t(taken.size() - at));
        if (size == 0)
            break;
        body.append(taken.sliced(at, qsizetype(size)));
        at += qsizetype(size);
        check(line().isEmpty());
    }
    while (!line().isEmpty()) { }
    check(at == taken.size());
    check(body == decoded);
}

void checkDecoder(const ChunkDecoder& decoder)
{
    check(decoder.pendingLineBytes() <= ChunkDecoder::maximumLineBytes);
    check(decoder.chunkLeft() >= 0 && decoder.decodedBytes() >= 0);
    check(!(decoder.isFinished() && decoder.failure()));
}

void decodeChunks(QByteArrayView body, Pieces& pieces, qint64 room)
{
    ChunkDecoder whole;
    QByteArray decoded;
    const qsizetype taken = whole.feed(body, std::numeric_limits<qint64>::max(), decoded);
    checkDecoder(whole);
    check(taken >= 0 && taken <= body.size());
    check(decoded.size() == whole.decodedBytes() && decoded.size() <= taken);
    // With room enough, only the body's end or a fault leaves bytes behind.
    if (!whole.isFinished() && !whole.failure())
        check(taken == body.size());
    if (whole.isFinished()) {
        check(whole.chunkLeft() == 0);
        checkFinishedBody(body.first(taken), decoded);
    }
    if (whole.isFinished() || whole.failure()) {
        QByteArray more;
        check(whole.feed(body, room, more) == 0 && more.isEmpty());
    }

    // In pieces, with the decoded data drained whenever the room is used up.
    ChunkDecoder pieced;
    QByteArray drained;
    QByteArray buffer;
    qsizetype start = 0;
    qsizetype arrived = 0;
    while (true) {
        const qsizetype before = buffer.size();
        const qsizetype took = pieced.feed(body.sliced(start, arrived - start), room - buffer.size(), buffer);
        checkDecoder(pieced);
        check(took >= 0 && start + took <= arrived);
        check(buffer.size() - before <= took && buffer.size() <= room);
        start += took;
        if (pieced.isFinished() || pieced.failure())
            break;
        if (!buffer.isEmpty()) {
            drained += std::exchange(buffer, {});
            continue;
        }
        if (arrived == body.size())
            break;
        arrived += std::min(pieces.next(), body.size() - arrived);
    }
    drained += buffer;
    check(start == taken && drained == decoded && pieced.decodedBytes() == whole.decodedBytes());
    check(pieced.isFinished() == whole.isFinished() && pieced.failure() == whole.failure());
    check(pieced.chunkLeft() == whole.chunkLeft());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t seed = data[0] | uint32_t(data[1]) << 8;
    const qsizetype longest = qsizetype(1) << (data[2] % 17);
    const qint64 room = qint64(1) << (data[3] % 21);
    const QByteArrayView reply(reinterpret_cast<const char*>(data + 4), qsizetype(size - 4));

    HttpReplyHead head;
    const qsizetype taken = head.feed(reply);
    check(taken == head.bytesTaken());
    checkHead(head, reply);
    if (head.isComplete() || head.failure())
        check(head.feed(reply) == 0);
    Pieces pieces(seed, longest);
    checkSameHead(head, readHeadInPieces(reply, pieces));

    decodeChunks(head.isComplete() && head.isChunked() ? reply.sliced(taken) : reply, pieces, room);
    return 0;
}

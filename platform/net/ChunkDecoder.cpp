/*
 * Decodes a chunked body as a state machine that feed() advances. A size line leads to data, then
 * to the line end after it and back to the next size line; size 0 leads to the trailer, whose
 * blank line finishes the body. The stage, the bytes left in the chunk and any partial line are
 * kept between calls, so the input may be split anywhere.
 */
#include "ChunkDecoder.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace platform {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The value of a hex digit, or -1.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

qsizetype ChunkDecoder::feed(QByteArrayView bytes, qint64 room, QByteArray& body)
{
    qsizetype used = 0;
    while (used < bytes.size() && m_stage != Stage::finished && !m_failure) {
        switch (m_stage) {
        case Stage::data: {
            // With 10 bytes left in the chunk, room for 4 and 20 bytes offered, 4 are taken and 6
            // stay due. Without room the data is left to the caller, though line bytes are still
            // taken.
            const qint64 length = std::min({ m_left, room, qint64(bytes.size() - used) });
            if (length <= 0)
                return used;
            body.append(bytes.sliced(used, length));
            used += length;
            room -= length;
            m_left -= length;
            m_decoded += length;
            if (m_left == 0) {
                m_stage = Stage::dataEnd;
                // Kept as a member because the CR and its LF may come in separate calls; each
                // chunk may have one CR.
                m_sawCarriageReturn = false;
            }
            break;
        }
        case Stage::dataEnd: {
            // CRLF or LF, nothing else: anything more is data the size did not announce.
            const char c = bytes[used++];
            if (c == '\n')
                m_stage = Stage::sizeLine;
            else if (c == '\r' && !m_sawCarriageReturn)
                m_sawCarriageReturn = true;
            else
                fail(QStringLiteral("A chunk is longer than its size."));
            break;
        }
        case Stage::sizeLine:
        case Stage::trailer:
            used += takeLine(bytes.sliced(used));
            break;
        case Stage::finished:
            break;
        }
    }
    return used;
}

qsizetype ChunkDecoder::takeLine(QByteArrayView bytes)
{
    const qsizetype end = bytes.indexOf('\n');
    // With 4090 bytes already held and 20 more in the line, 7 are kept: 4097 in all, which fails
    // the check below.
    const qsizetype length = end < 0 ? bytes.size() : end;
    // At most one byte past the bound is kept: that one tells the line is too long.
    const qsizetype kept = std::min(length, maximumLineBytes + 1 - m_line.size());
    m_line.append(bytes.first(kept));
    if (m_line.size() > maximumLineBytes) {
        fail(m_stage == Stage::sizeLine ? QStringLiteral("A chunk's size line is too long.")
                                        : QStringLiteral("A trailer line is too long."));
        return kept;
    }
    // The LF is counted as taken but not stored.
    const qsizetype taken = end < 0 ? kept : kept + 1;
    if (m_stage == Stage::trailer) {
        m_trailerBytes += taken;
        if (m_trailerBytes > maximumTrailerBytes) {
            fail(QStringLiteral("The trailer is longer than %1 bytes.").arg(maximumTrailerBytes));
            return taken;
        }
    }
    if (end < 0)
        return taken;
    // Emptied before the line is read, so that the next one starts fresh.
    QByteArray line = std::exchange(m_line, {});
    if (line.endsWith('\r'))
        line.chop(1);
    if (m_stage == Stage::sizeLine)
        takeSizeLine(line);
    else if (line.isEmpty())
        m_stage = Stage::finished;
    return taken;
}

void ChunkDecoder::takeSizeLine(QByteArrayView line)
{
    // Hex digits alone (no sign, no "0x"), blanks allowed around them, extensions after a ';'.
    qsizetype i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    const qsizetype start = i;
    qint64 size = 0;
    for (; i < line.size() && hexDigit(line[i]) >= 0; ++i) {
        // Checked before multiplying: the largest size let through, times 16 plus 15, is exactly
        // the qint64 maximum. "1A" gives 1 * 16 + 10 = 26.
        if (size > (std::numeric_limits<qint64>::max() >> 4)) {
            fail(QStringLiteral("A chunk's size is too large."));
            return;
        }
        size = size * 16 + hexDigit(line[i]);
    }
    const bool hasDigits = i > start;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    // "1A ;x" passes, while "1A x" and an empty line are refused.
    if (!hasDigits || (i < line.size() && line[i] != ';')) {
        fail(QStringLiteral("A chunk's size is not a number."));
        return;
    }
    if (size == 0) {
        m_stage = Stage::trailer;
        m_trailerBytes = 0;
        return;
    }
    m_left = size;
    m_stage = Stage::data;
}

void ChunkDecoder::fail(const QString& message)
{
    // The first reason stands.
    if (!m_failure)
        m_failure = message;
    m_line.clear();
}

} // namespace platform

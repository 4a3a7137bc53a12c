/*
 * Reads a reply's head piece by piece, however the connection splits its bytes. feed() gathers
 * bytes into lines and passes each whole line to takeLine(), which uses the status to tell a
 * status line from a field line or the closing blank line. That blank line either drops an interim
 * answer and starts over, or settles how the body is framed. The first failure stops all further
 * reading.
 */
#include "HttpReplyHead.h"

#include <QList>

#include <algorithm>
#include <limits>

namespace platform {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Compares plain ASCII, so the result does not depend on the locale.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits alone, as a number; nothing for an empty text, any other character, or a number past
// what a qint64 holds.
std::optional<qint64> decimal(QByteArrayView text)
{
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a 7 still fits and gives the largest qint64, while an 8 is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool isNamed(const HttpReplyHead::Field& field, QByteArrayView name)
{
    return QByteArrayView(field.first).compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

qsizetype HttpReplyHead::feed(QByteArrayView bytes)
{
    qsizetype used = 0;
    while (used < bytes.size() && !m_complete && !m_failure) {
        // Reached only when more bytes are waiting, so a head of exactly maximumBytes is still
        // accepted.
        if (m_taken == maximumBytes) {
            fail(QStringLiteral("The answer's head is longer than %1 bytes.").arg(maximumBytes));
            break;
        }
        // The window never reaches past the limit, which keeps m_taken from exceeding
        // maximumBytes.
        const QByteArrayView window = bytes.sliced(used, std::min(bytes.size() - used, maximumBytes - m_taken));
        const qsizetype end = window.indexOf('\n');
        // An unfinished line stays in m_line for the next call: "HTTP/1.1 20" followed by "0 OK"
        // and a line break gives one status line.
        m_line.append(end < 0 ? window : window.first(end));
        const qsizetype length = end < 0 ? window.size() : end + 1;
        used += length;
        m_taken += length;
        if (end < 0)
            continue;
        QByteArray line = std::exchange(m_line, {});
        if (line.endsWith('\r'))
            line.chop(1);
        takeLine(line);
    }
    return used;
}

std::optional<QByteArray> HttpReplyHead::field(QByteArrayView name) const
{
    for (const auto& field : m_fields) {
        if (isNamed(field, name))
            return field.second;
    }
    return std::nullopt;
}

void HttpReplyHead::takeLine(QByteArrayView line)
{
    // Status 0 means a status line is due, so a blank line in that place is refused as not HTTP.
    if (m_status == 0)
        takeStatusLine(line);
    else if (line.isEmpty())
        endHead();
    else
        takeFieldLine(line);
}

void HttpReplyHead::takeStatusLine(QByteArrayView line)
{
    // "HTTP/1.<digit> <three digits>", then the reason after a space, if any.
    const QByteArrayView text = line.trimmed();
    // The size test comes first because the indexes after it rely on it. The first digit cannot be
    // 0, so a parsed status is never mistaken for the 0 that means none yet. "HTTP/1.1 204" passes
    // with its 12 characters; "HTTP/1.1 2000" fails at the thirteenth.
    const bool valid = text.size() >= 12 && text.startsWith("HTTP/1.") && isDigit(text[7]) && text[8] == ' '
        && text[9] >= '1' && text[9] <= '9' && isDigit(text[10]) && isDigit(text[11])
        && (text.size() == 12 || text[12] == ' ');
    if (!valid) {
        fail(QStringLiteral("The answer is not HTTP."));
        return;
    }
    m_status = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
}

void HttpReplyHead::takeFieldLine(QByteArrayView line)
{
    // takeLine() sends blank lines elsewhere, so front() has a character to read.
    if (isBlank(line.front())) {
        // A folded line: more of the field before it.
        const QByteArrayView more = line.trimmed();
        if (m_foldable && !more.isEmpty()) {
            QByteArray& value = m_fields.back().second;
            if (!value.isEmpty())
                value.append(' ');
            value.append(more);
        }
        return;
    }
    // Cleared before the checks, so that a folded line after a dropped one is dropped too instead
    // of joining an earlier field.
    m_foldable = false;
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return;
    const QByteArrayView name = line.first(colon).trimmed();
    if (name.isEmpty())
        return;
    m_fields.emplace_back(name.toByteArray(), line.sliced(colon + 1).trimmed().toByteArray());
    m_foldable = true;
}

void HttpReplyHead::endHead()
{
    // m_taken is not reset, so a run of interim answers still meets the size limit.
    if (m_status < 200) {
        // An interim answer: the real one follows.
        m_status = 0;
        m_fields.clear();
        m_foldable = false;
        return;
    }
    frameBody();
    if (!m_failure)
        m_complete = true;
}

void HttpReplyHead::frameBody()
{
    // Chunks are the one transfer coding undone here ("identity" means none); any other would
    // leave the body still coded.
    std::vector<QByteArray> codings;
    // Codings are collected over repeated fields and comma lists alike: "gzip, chunked" counts as
    // two and is refused, "identity, chunked" as one.
    for (const auto& field : m_fields) {
        if (!isNamed(field, "Transfer-Encoding"))
            continue;
        for (const QByteArray& element : field.second.split(',')) {
            const QByteArray coding = element.trimmed().toLower();
            if (!coding.isEmpty() && coding != "identity")
                codings.push_back(coding);
        }
    }
    if (!codings.empty()) {
        if (codings.size() > 1 || codings.front() != "chunked") {
            fail(QStringLiteral("The answer's transfer coding is not chunked."));
            return;
        }
        // The chunks tell the body's end, whatever length is announced beside them.
        m_chunked = true;
        m_length = -1;
        return;
    }
    // These never have a body, whatever their fields announce.
    if (m_status == 204 || m_status == 304) {
        m_length = 0;
        return;
    }
    std::optional<qint64> length;
    for (const auto& field : m_fields) {
        if (!isNamed(field, "Content-Length"))
            continue;
        const auto value = decimal(field.second);
        if (!value) {
            fail(QStringLiteral("The answer's length is not a number."));
            return;
        }
        // Repeated equal lengths are accepted. Differing ones are refused, because the body's end
        // would be ambiguous.
        if (length && *length != *value) {
            fail(QStringLiteral("The answer announces two lengths."));
            return;
        }
        length = value;
    }
    // Without a length the body runs until the connection ends, which -1 stands for.
    m_length = length.value_or(-1);
}

void HttpReplyHead::fail(const QString& message)
{
    // Keeps the first reason; setting it also ends the loop in feed().
    if (!m_failure)
        m_failure = message;
}

} // namespace platform

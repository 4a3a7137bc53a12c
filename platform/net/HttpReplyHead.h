#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace platform {

// The head of an HTTP/1.1 reply, read as its bytes come off a connection: the status line and the
// header fields up to the blank line. Interim answers (1xx) before it are read and dropped; all of
// them and the head together may take at most `maximumBytes`. Once whole, the head tells how its
// body is framed: by an announced length, by chunks, or by the connection's end.
//
// Lines may end with CRLF or a bare LF. A field line that starts with a space or tab continues the
// field before it (its value gets one space in between); one that has no field before it is
// dropped, as are lines without a colon.
class HttpReplyHead {
public:
    static constexpr qsizetype maximumBytes = 64 * 1024;
    using Field = std::pair<QByteArray, QByteArray>;

    // Reads from `bytes` up to and including the blank line that ends the final head and returns
    // how many bytes it took: what follows that line is the body's. Takes nothing once the head is
    // whole or refused.
    qsizetype feed(QByteArrayView bytes);

    bool isComplete() const { return m_complete; }
    // Why the head was refused, once it was.
    const std::optional<QString>& failure() const { return m_failure; }
    // Every byte taken, interim answers included; never more than `maximumBytes`.
    qsizetype bytesTaken() const { return m_taken; }

    // The status and fields of the head being read (once whole, of the final one).
    int statusCode() const { return m_status; }
    const std::vector<Field>& fields() const { return m_fields; }
    // The first field of that name (compared case-insensitively), or nothing.
    std::optional<QByteArray> field(QByteArrayView name) const;

    // Once whole: the body's length, or -1 when its chunks or the connection's end tell it.
    qint64 contentLength() const { return m_length; }
    bool isChunked() const { return m_chunked; }

private:
    void takeLine(QByteArrayView line);
    void takeStatusLine(QByteArrayView line);
    void takeFieldLine(QByteArrayView line);
    void endHead();
    void frameBody();
    void fail(const QString& message);

    QByteArray m_line;
    qsizetype m_taken = 0;
    bool m_complete = false;
    std::optional<QString> m_failure;
    int m_status = 0; // 0 until the status line is read
    std::vector<Field> m_fields;
    // The last line was a field kept in m_fields, which a folded line continues.
    bool m_foldable = false;
    qint64 m_length = -1;
    bool m_chunked = false;
};

} // namespace platform

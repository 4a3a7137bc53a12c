#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace platform {

// The body of a chunked reply, decoded as its bytes come off a connection: each chunk's size line
// (hex digits, then extensions after a ';', which are dropped), its data and the line end right
// after the data, until the chunk of size 0; then trailer fields up to a blank line, read and
// dropped. Lines may end with CRLF or a bare LF. A size or trailer line may be at most
// `maximumLineBytes` long and the trailer at most `maximumTrailerBytes` in all.
class ChunkDecoder {
public:
    static constexpr qsizetype maximumLineBytes = 4096;
    static constexpr qsizetype maximumTrailerBytes = 64 * 1024;

    // Decodes from `bytes`, appending at most `room` bytes of data to `body`, and returns how many
    // of `bytes` it took. It stops at the body's end, at a fault, or where data is left with no
    // room for it: the bytes not taken are to be offered again. Takes nothing once finished or
    // failed.
    qsizetype feed(QByteArrayView bytes, qint64 room, QByteArray& body);

    // The last chunk and its trailer were read.
    bool isFinished() const { return m_stage == Stage::finished; }
    // Why the body was refused, once it was.
    const std::optional<QString>& failure() const { return m_failure; }
    // Data bytes of the current chunk still to come.
    qint64 chunkLeft() const { return m_left; }
    // The data bytes decoded so far.
    qint64 decodedBytes() const { return m_decoded; }
    // The bytes of a line kept while its end is awaited; never more than `maximumLineBytes`.
    qsizetype pendingLineBytes() const { return m_line.size(); }

private:
    enum class Stage {
        sizeLine,
        data,
        dataEnd, // the line end after a chunk's data
        trailer,
        finished,
    };

    qsizetype takeLine(QByteArrayView bytes);
    void takeSizeLine(QByteArrayView line);
    void fail(const QString& message);

    Stage m_stage = Stage::sizeLine;
    QByteArray m_line;
    qint64 m_left = 0;
    qint64 m_decoded = 0;
    bool m_sawCarriageReturn = false;
    qsizetype m_trailerBytes = 0;
    std::optional<QString> m_failure;
};

} // namespace platform

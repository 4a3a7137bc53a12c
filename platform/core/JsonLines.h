#pragma once

// Messages between the program and a helper process it starts: one JSON object a line, over
// the process's standard input and output.

#include "platform/core/Json.h"
#include "platform/core/Logger.h"
#include "platform/core/ThrottledLog.h"

#include <QByteArray>

#include <string_view>
#include <vector>

namespace platform::json {

// `message` as one line, ending in a newline.
QByteArray line(const Json& message);

// Collects bytes as they arrive and hands back the objects of the lines they complete. Other
// lines (whatever else a process prints) are skipped without being parsed. A line longer than
// the bound is no message, however it arrives (in one read or over many): it is dropped whole,
// with a log line, and reading starts again after its newline. Only the start of an unfinished
// line is kept, never more than the bound.
class LineReader {
public:
    explicit LineReader(qsizetype maximumLineBytes = 64 * 1024);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    std::vector<Json> read(const QByteArray& bytes);
    // Forgets an unfinished line (the next byte starts a new one).
    void clear();

    // Lines dropped for passing the bound so far.
    qsizetype droppedLineCount() const { return m_droppedLines; }

private:
    void take(std::string_view text, std::vector<Json>& messages) const;

    qsizetype m_maximumLineBytes;
    QByteArray m_pending; // the start of an unfinished line, within the bound
    bool m_discarding = false; // inside a line that passed the bound, until its end
    qsizetype m_droppedLines = 0;
    Logger m_logger { "LineReader" };
    ThrottledLog m_droppedLog { m_logger };
};

} // namespace platform::json

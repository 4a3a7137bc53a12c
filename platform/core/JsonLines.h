#pragma once

// Messages between the program and a helper process it starts: one JSON object a line, over
// the process's standard input and output.

#include "platform/core/Json.h"

#include <QByteArray>

#include <vector>

namespace platform::json {

// `message` as one line, ending in a newline.
QByteArray line(const Json& message);

// Collects bytes as they arrive and hands back the objects of the lines they complete. Other
// lines (whatever else a process prints) are skipped, and a line that grows past its bound
// without ending is no message: it is dropped.
class LineReader {
public:
    explicit LineReader(qsizetype maximumLineBytes = 64 * 1024);

    std::vector<Json> read(const QByteArray& bytes);
    void clear() { m_pending.clear(); }

private:
    qsizetype m_maximumLineBytes;
    QByteArray m_pending;
    bool m_discarding = false; // inside a line that passed the bound, until its end
};

} // namespace platform::json

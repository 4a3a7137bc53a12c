#include "JsonLines.h"

#include <utility>

namespace platform::json {

QByteArray line(const Json& message)
{
    return dumpBytes(message) + '\n';
}

LineReader::LineReader(qsizetype maximumLineBytes)
    : m_maximumLineBytes(maximumLineBytes)
{
}

std::vector<Json> LineReader::read(const QByteArray& bytes)
{
    std::vector<Json> messages;
    m_pending += bytes;
    for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
        const QByteArray text = m_pending.left(end);
        m_pending.remove(0, end + 1);
        if (std::exchange(m_discarding, false))
            continue;
        Json message = parseOrDiscarded(text);
        if (message.is_object())
            messages.push_back(std::move(message));
    }
    if (m_pending.size() > m_maximumLineBytes) {
        m_pending.clear();
        m_discarding = true;
    }
    return messages;
}

} // namespace platform::json

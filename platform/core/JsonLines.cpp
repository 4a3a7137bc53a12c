#include "JsonLines.h"

#include <cstring>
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

void LineReader::clear()
{
    m_pending.clear();
    m_discarding = false;
}

std::vector<Json> LineReader::read(const QByteArray& bytes)
{
    std::vector<Json> messages;
    const char* const data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype start = 0;
    while (start < size) {
        const auto* newline = static_cast<const char*>(std::memchr(data + start, '\n', size_t(size - start)));
        const qsizetype end = newline ? qsizetype(newline - data) : size;
        const std::string_view piece(data + start, size_t(end - start));
        start = end + 1;
        if (!m_discarding && m_pending.size() + qsizetype(piece.size()) > m_maximumLineBytes) {
            m_pending.clear();
            m_discarding = true;
            ++m_droppedLines;
            m_droppedLog.log("overlong", QStringLiteral("Dropped a line longer than %1 bytes").arg(m_maximumLineBytes),
                Logger::Level::error);
        }
        if (m_discarding) {
            if (newline)
                m_discarding = false;
            continue;
        }
        if (!newline) {
            m_pending.append(piece.data(), qsizetype(piece.size()));
            break;
        }
        if (m_pending.isEmpty()) {
            // The whole line is in this read: parsed where it lies.
            take(piece, messages);
            continue;
        }
        m_pending.append(piece.data(), qsizetype(piece.size()));
        take(std::string_view(m_pending.constData(), size_t(m_pending.size())), messages);
        m_pending.clear();
    }
    return messages;
}

void LineReader::take(std::string_view text, std::vector<Json>& messages) const
{
    // Only an object is a message: an empty line or anything else a process prints costs a
    // scan, never a parse. A line that starts as one and is no JSON costs a parse that throws
    // nothing.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || text[first] != '{')
        return;
    Json message = parseOrDiscarded(text);
    if (message.is_object())
        messages.push_back(std::move(message));
}

} // namespace platform::json

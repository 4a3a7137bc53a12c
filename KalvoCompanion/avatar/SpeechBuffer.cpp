#include "KalvoCompanion/avatar/SpeechBuffer.h"

#include <algorithm>

namespace kalvo {

SpeechBuffer::SpeechBuffer(int64_t behindLimit, int64_t aheadLimit)
    : m_behindLimit(std::max<int64_t>(behindLimit, 0))
    , m_aheadLimit(std::max<int64_t>(aheadLimit, 0))
{
}

int64_t SpeechBuffer::append(std::span<const float> samples, int64_t readPosition)
{
    trim(readPosition);
    const int64_t room = std::max<int64_t>(0, std::max(readPosition, m_base) + m_aheadLimit - end());
    const int64_t kept = std::min<int64_t>(room, int64_t(samples.size()));
    makeRoom(size_t(kept));
    m_samples.insert(m_samples.end(), samples.begin(), samples.begin() + kept);
    return int64_t(samples.size()) - kept;
}

int64_t SpeechBuffer::appendZeros(int64_t count, int64_t readPosition)
{
    trim(readPosition);
    const int64_t room = std::max<int64_t>(0, std::max(readPosition, m_base) + m_aheadLimit - end());
    const int64_t kept = std::min(room, std::max<int64_t>(count, 0));
    makeRoom(size_t(kept));
    m_samples.insert(m_samples.end(), size_t(kept), 0.0f);
    return std::max<int64_t>(count, 0) - kept;
}

void SpeechBuffer::clear()
{
    m_samples.clear();
    m_start = 0;
    m_base = 0;
}

void SpeechBuffer::trim(int64_t readPosition)
{
    const int64_t keepFrom = std::min(readPosition - m_behindLimit, end());
    if (keepFrom <= m_base)
        return;
    m_start += size_t(keepFrom - m_base);
    m_base = keepFrom;
}

void SpeechBuffer::makeRoom(size_t extra)
{
    // Released samples are moved out when they are the larger part or when the storage would
    // grow otherwise; growth stops at the bound, so a long call holds at most
    // (behind + ahead) samples.
    const size_t live = m_samples.size() - m_start;
    if (m_start > 0 && (m_start >= live || m_samples.size() + extra > m_samples.capacity())) {
        m_samples.erase(m_samples.begin(), m_samples.begin() + ptrdiff_t(m_start));
        m_start = 0;
    }
    const size_t needed = m_samples.size() + extra;
    if (needed > m_samples.capacity()) {
        const size_t bound = size_t(m_behindLimit + m_aheadLimit);
        m_samples.reserve(std::max(needed, std::min(2 * m_samples.capacity(), bound)));
    }
}

int64_t SpeechBuffer::available(int64_t position) const
{
    return std::max<int64_t>(0, end() - std::max(position, m_base));
}

bool SpeechBuffer::copy(int64_t position, std::span<float> out) const
{
    if (position < m_base || position + int64_t(out.size()) > end())
        return false;
    const auto from = m_samples.begin() + ptrdiff_t(m_start + size_t(position - m_base));
    std::copy(from, from + ptrdiff_t(out.size()), out.begin());
    return true;
}

} // namespace kalvo

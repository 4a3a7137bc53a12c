/*
 * Holds the state behind one contacts row and compares rows and row lists. The setters for status
 * and the two favourite flags publish only on a real change, while the companion is kept twice: a
 * plain value that is replaced at each call and a published one that moves only when the id does.
 */
#include "MentorRowModel.h"

#include "KalvoCompanion/shell/TextHelpers.h"

namespace kalvo {

MentorRowModel::MentorRowModel(MentorInfoRef mentor, std::optional<Status> status, bool isFavorite)
    : m_mentorValue(mentor)
    , m_mentor(std::move(mentor))
    , m_status(status)
    , m_isFavorite(isFavorite)
{
}

void MentorRowModel::setMentor(MentorInfoRef mentor)
{
    const auto old = m_mentorValue;
    const bool sameId = old && mentor && old->details.mentorId == mentor->details.mentorId;
    // Stored before anything is published, so a subscriber that calls mentor() or id() already
    // meets the new companion.
    m_mentorValue = mentor;
    if (sameId || (!old && !mentor))
        return; // the same companion: stored without notice
    m_mentor.set(std::move(mentor));
}

void MentorRowModel::setStatus(std::optional<Status> status)
{
    if (m_status.value() != status)
        m_status.set(status);
}

void MentorRowModel::setIsFavorite(bool isFavorite)
{
    if (m_isFavorite.value() != isFavorite)
        m_isFavorite.set(isFavorite);
}

void MentorRowModel::setIsFavoriteLoading(bool isFavoriteLoading)
{
    if (m_isFavoriteLoading.value() != isFavoriteLoading)
        m_isFavoriteLoading.set(isFavoriteLoading);
}

QString MentorRowModel::id() const
{
    return m_mentorValue ? m_mentorValue->details.mentorId : QString();
}

QString MentorRowModel::initials() const
{
    if (!m_mentorValue)
        return QString();
    const auto& details = m_mentorValue->details;
    return kalvo::initials(details.firstName + QLatin1Char(' ') + details.lastName);
}

bool MentorRowModel::operator==(const MentorRowModel& other) const
{
    return id() == other.id() && isFavorite() == other.isFavorite();
}

bool rowListsEqual(const MentorRowList& first, const MentorRowList& second)
{
    if (&first == &second)
        return true;
    if (first.size() != second.size())
        return false;
    for (size_t i = 0; i < first.size(); ++i) {
        // Covers the same shared row in both lists and also two null rows; after this, a null on
        // either side means a difference and must be caught before the dereference.
        if (first[i] == second[i])
            continue;
        if (!first[i] || !second[i] || !(*first[i] == *second[i]))
            return false;
    }
    return true;
}

} // namespace kalvo

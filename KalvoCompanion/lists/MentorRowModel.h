#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "platform/core/Published.h"

#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// One companion of the contacts lists with its owner's presence and its favourite state. Each
// field announces a change only when the value really changes. Main thread only.
class MentorRowModel {
public:
    using Status = signalling::UserStatus;

    MentorRowModel(MentorInfoRef mentor, std::optional<Status> status, bool isFavorite);

    MentorInfoRef mentor() const { return m_mentorValue; }
    std::optional<Status> status() const { return m_status.value(); }
    bool isFavorite() const { return m_isFavorite.value(); }
    bool isFavoriteLoading() const { return m_isFavoriteLoading.value(); }

    // A companion with the same id is stored without notice.
    void setMentor(MentorInfoRef mentor);
    void setStatus(std::optional<Status> status);
    void setIsFavorite(bool isFavorite);
    void setIsFavoriteLoading(bool isFavoriteLoading);

    // Subscriptions deliver the current value at once, then each change (on the main thread).
    platform::Published<MentorInfoRef>& mentorPublisher() { return m_mentor; }
    platform::Published<std::optional<Status>>& statusPublisher() { return m_status; }
    platform::Published<bool>& isFavoritePublisher() { return m_isFavorite; }
    platform::Published<bool>& isFavoriteLoadingPublisher() { return m_isFavoriteLoading; }

    // The companion's id: how lists tell rows apart.
    QString id() const;
    // Initials of "<first name> <last name>".
    QString initials() const;

    // Same companion id and the same favourite flag; presence and loading take no part.
    bool operator==(const MentorRowModel& other) const;

private:
    // The object read by mentor(); the publisher only announces a change of companion.
    MentorInfoRef m_mentorValue;
    platform::Published<MentorInfoRef> m_mentor;
    platform::Published<std::optional<Status>> m_status;
    platform::Published<bool> m_isFavorite;
    platform::Published<bool> m_isFavoriteLoading { false };
};

using MentorRowModelRef = std::shared_ptr<MentorRowModel>;
using MentorRowList = std::vector<MentorRowModelRef>;

// Same length and rows equal position by position.
bool rowListsEqual(const MentorRowList& first, const MentorRowList& second);

} // namespace kalvo
